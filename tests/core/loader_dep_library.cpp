// A run-time library for the loader tests: the dependency of loader_main_library.
extern "C" int loader_dep_value();
extern "C" int loader_dep_value() {
    return 7;
}
