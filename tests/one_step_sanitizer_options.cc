// Linked into zelka and vantrel in the sanitized build only. Each lives for one step, and the
// system takes back all it holds when it ends, so a leak there costs nothing; the leak check at
// its end, though, takes longer than the rest of its run and slowed the sanitized suite by
// minutes. The driver, which runs for hours, and the tests keep the check. ASAN_OPTIONS, when it
// names detect_leaks, still overrides this.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
