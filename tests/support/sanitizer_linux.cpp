// LeakSanitizer's built-in suppressions for the test programs: GTK and the libraries under it
// keep process-wide caches (fonts, types, the session bus) that are never freed by design.
// Only their own allocations are hidden.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n"
           "leak:libdbus-1.so.3\n"
           "leak:libglib-2.0.so.0\n"
           "leak:libgobject-2.0.so.0\n"
           "leak:libgtk-3.so.0\n"
           "leak:libgdk-3.so.0\n"
           "leak:libpango-1.0.so.0\n"
           "leak:libpangoft2-1.0.so.0\n"
           "leak:libcairo.so.2\n"
           "leak:libatk-bridge-2.0.so.0\n";
}
