#include "log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <thread>
#include "fixtures.h"

namespace {

LocalTime fixedTime() {
    return {2026, 3, 7, 9, 5, 1};
}

}  // namespace

TEST(LogLine, DateTimeSpaceMessageLineFeed) {
    struct Case {
        LocalTime time;
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {{2026, 3, 7, 9, 5, 1}, "hello", "2026/03/07 09:05:01 hello\n"},
        {{2026, 12, 31, 23, 59, 59},
         "ends with a line feed\n",
         "2026/12/31 23:59:59 ends with a line feed\n"},
        {{999, 1, 1, 0, 0, 0}, "", "0999/01/01 00:00:00 \n"},
        {{2026, 1, 2, 3, 4, 5}, "two\nlines", "2026/01/02 03:04:05 two\nlines\n"},
        {{2026, 1, 2, 3, 4, 5}, "crlf stays\r\n", "2026/01/02 03:04:05 crlf stays\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatLogLine(c.time, c.message), c.line);
    }
}

TEST(Logger, WritesEachLineToEverySinkInOrder) {
    RecordedLog first;
    RecordedLog second;
    RecordedLog before;
    Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
    logger.write("before set-up");
    std::vector<std::unique_ptr<LogSink>> sinks;
    sinks.push_back(std::make_unique<RecordingSink>(first));
    sinks.push_back(std::make_unique<RecordingSink>(second));
    logger.replaceSinks(std::move(sinks));
    logger.write("after set-up");

    EXPECT_EQ(before.lines, std::vector<std::string>{"2026/03/07 09:05:01 before set-up\n"});
    EXPECT_EQ(first.lines, std::vector<std::string>{"2026/03/07 09:05:01 after set-up\n"});
    EXPECT_EQ(second.lines, first.lines);
}

TEST(Logger, LinesFromManyThreadsNeverMix) {
    RecordedLog recorded;
    Logger logger(std::make_unique<RecordingSink>(recorded), fixedTime);
    constexpr int threads = 4;
    constexpr int perThread = 200;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&logger, t] {
                for (int i = 0; i < perThread; ++i) {
                    logger.write(textf("thread %d line %d", t, i));
                }
            });
        }
    }
    ASSERT_EQ(recorded.lines.size(), static_cast<std::size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const std::string& line : recorded.lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "2026/03/07 09:05:01 thread %d line %d\n", &t, &i), 2)
            << line;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "lines of one thread out of order";
    }
}

namespace {

LocalTime movingNow = {2026, 3, 7, 9, 5, 1};
LocalTime movingTime() {
    return movingNow;
}

}  // namespace

// One line written over and over (a website or viewer that floods the agent with one message)
// is left out past the minute's allowance, and the next minute's first line says how often;
// other lines go on meanwhile.
TEST(Logger, ALineRepeatedPastTheMinutesAllowanceIsSummedUp) {
    RecordedLog recorded;
    movingNow = {2026, 3, 7, 9, 5, 1};
    Logger logger(std::make_unique<RecordingSink>(recorded), movingTime);
    for (std::uint32_t i = 0; i < Logger::repeatsPerMinute + 40; ++i) {
        logger.write("signaling error: flood");
    }
    logger.write("something else");
    movingNow.minute = 6;
    logger.write("signaling error: flood");
    ASSERT_EQ(recorded.lines.size(), Logger::repeatsPerMinute + 3);
    EXPECT_EQ(recorded.lines[Logger::repeatsPerMinute - 1],
              "2026/03/07 09:05:01 signaling error: flood\n");
    EXPECT_EQ(recorded.lines[Logger::repeatsPerMinute], "2026/03/07 09:05:01 something else\n");
    EXPECT_EQ(recorded.lines[Logger::repeatsPerMinute + 1],
              "2026/03/07 09:06:01 the line \"signaling error: flood\" was left out 40 more times "
              "in the minute before\n");
    EXPECT_EQ(recorded.lines.back(), "2026/03/07 09:06:01 signaling error: flood\n");
}

// The log of an agent that runs for years stays bounded: past the limit, at start, the file
// becomes agent.log.1 (replacing an older one) and a new one begins.
TEST(LogFile, GrownPastItsLimitItMovesAsideAtStart) {
    TempDir dir;
    const std::string log = dir / "agent.log";
    writeFile(log, std::string(100, 'x'));
    writeFile(log + ".1", "older");
    EXPECT_FALSE(rotateLogFile(log, 100)) << "at the limit it stays";
    writeFile(log, std::string(101, 'y'));
    EXPECT_TRUE(rotateLogFile(log, 100));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(log)));
    EXPECT_EQ(readFile(log + ".1"), std::string(101, 'y'));
    EXPECT_FALSE(rotateLogFile(dir / "absent.log", 100));
}