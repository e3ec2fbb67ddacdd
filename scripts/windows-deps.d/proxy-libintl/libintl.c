/* The gettext API without translations (see meson.build beside this file). */
#include "libintl.h"

#include <stddef.h>

/* glib decides whether to translate at all by comparing textdomain (NULL) with "messages"
 * (the default domain), so keep that answer. */
static char default_domain[] = "messages";

char *
gettext (const char *msgid)
{
  return (char *) msgid;
}

char *
dgettext (const char *domainname, const char *msgid)
{
  (void) domainname;
  return (char *) msgid;
}

char *
dcgettext (const char *domainname, const char *msgid, int category)
{
  (void) domainname;
  (void) category;
  return (char *) msgid;
}

char *
ngettext (const char *msgid, const char *msgid_plural, unsigned long n)
{
  return (char *) (n == 1 ? msgid : msgid_plural);
}

char *
dngettext (const char *domainname, const char *msgid, const char *msgid_plural,
           unsigned long n)
{
  (void) domainname;
  return ngettext (msgid, msgid_plural, n);
}

char *
dcngettext (const char *domainname, const char *msgid, const char *msgid_plural,
            unsigned long n, int category)
{
  (void) domainname;
  (void) category;
  return ngettext (msgid, msgid_plural, n);
}

char *
textdomain (const char *domainname)
{
  return domainname != NULL ? (char *) domainname : default_domain;
}

char *
bindtextdomain (const char *domainname, const char *dirname)
{
  (void) domainname;
  return (char *) dirname;
}

char *
bind_textdomain_codeset (const char *domainname, const char *codeset)
{
  (void) domainname;
  return (char *) codeset;
}
