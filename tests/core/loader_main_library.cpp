// A run-time library for the loader tests that needs loader_dep_library.
extern "C" int loader_dep_value();
extern "C" int loader_main_value();
extern "C" int loader_main_value() {
    return loader_dep_value() + 1;
}
