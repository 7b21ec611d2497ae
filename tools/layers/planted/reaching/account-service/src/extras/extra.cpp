// Includes nothing and returns 0, so its place under extras is all that sets it apart.
int extra() {
    return 0;
}
