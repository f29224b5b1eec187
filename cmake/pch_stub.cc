// The translation unit of the targets that own a precompiled header
// (CMakeLists.txt, vexlordb_compile_fast).
int main() { return 0; }
