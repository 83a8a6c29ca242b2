// Under the leak checker (VANTREL_SANITIZE=address): what the system's font
// and message-bus libraries keep for the life of the process is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\nleak:libdbus\n"; }
