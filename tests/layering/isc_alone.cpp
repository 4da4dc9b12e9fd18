// The base library alone (see CMakeLists.txt): it needs no other library.
int main() {
    return 0;
}
