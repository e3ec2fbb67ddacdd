/* The gettext API without translations (see meson.build beside this file). */
#ifndef CORVANE_PROXY_LIBINTL_H
#define CORVANE_PROXY_LIBINTL_H

#include <locale.h>

/* The C runtime of Windows has no LC_MESSAGES; glib's Debian patches use it with setlocale,
 * and GNU libintl defines it to this value on such systems. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif

/* format_arg lets the compiler check printf formats passed through _(), as with the real
 * header; without it gio fails on -Werror=format-nonliteral. */
#if defined(__GNUC__)
#define PROXY_INTL_FORMAT_ARG(n) __attribute__((__format_arg__(n)))
#else
#define PROXY_INTL_FORMAT_ARG(n)
#endif

#ifdef __cplusplus
extern "C" {
#endif

char *gettext (const char *msgid) PROXY_INTL_FORMAT_ARG (1);
char *dgettext (const char *domainname, const char *msgid) PROXY_INTL_FORMAT_ARG (2);
char *dcgettext (const char *domainname, const char *msgid, int category)
    PROXY_INTL_FORMAT_ARG (2);
char *ngettext (const char *msgid, const char *msgid_plural, unsigned long n)
    PROXY_INTL_FORMAT_ARG (1) PROXY_INTL_FORMAT_ARG (2);
char *dngettext (const char *domainname, const char *msgid, const char *msgid_plural,
                 unsigned long n) PROXY_INTL_FORMAT_ARG (2) PROXY_INTL_FORMAT_ARG (3);
char *dcngettext (const char *domainname, const char *msgid, const char *msgid_plural,
                  unsigned long n, int category)
    PROXY_INTL_FORMAT_ARG (2) PROXY_INTL_FORMAT_ARG (3);
char *textdomain (const char *domainname);
char *bindtextdomain (const char *domainname, const char *dirname);
char *bind_textdomain_codeset (const char *domainname, const char *codeset);

#ifdef __cplusplus
}
#endif

#endif
