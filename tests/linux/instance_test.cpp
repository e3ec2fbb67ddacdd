#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "instance.h"
#include "support.h"

TEST(SingleInstance, OnlyOneListenerHoldsThePort) {
    const std::uint16_t port = freePort();
    {
        SingleInstanceListener first;
        EXPECT_EQ(takeInstancePort(first, port), true);
        EXPECT_TRUE(first);
        EXPECT_TRUE(portAccepts(port));

        SingleInstanceListener second;
        EXPECT_EQ(takeInstancePort(second, port), false) << "in use is no error";
        EXPECT_FALSE(second);

        SingleInstanceListener moved(std::move(first));
        EXPECT_TRUE(moved);
        EXPECT_FALSE(first);
        EXPECT_EQ(takeInstancePort(second, port), false);
    }
    SingleInstanceListener again;
    EXPECT_EQ(takeInstancePort(again, port), true)
        << "the port must be free once its holder is gone";
}

TEST(SingleInstance, AnyOtherProgramOnThePortCounts) {
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    // Even a holder that allows address reuse keeps the agent out.
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other, 1), 0);
    socklen_t length = sizeof address;
    getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);

    SingleInstanceListener listener;
    EXPECT_EQ(takeInstancePort(listener, ntohs(address.sin_port)), false);
    close(other);
}
