// A shared library that loads but has none of the GUI module's entry points.
extern "C" int BqTestNotAGuiModule() { return 1; }
