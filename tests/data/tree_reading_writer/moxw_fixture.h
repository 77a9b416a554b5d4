/* A writer file that reads a tree record: the check must name this line. */
static long first_integer(const void *record) {
    return static_cast<const moxr_dynamic_t *>(record)->int_value;
}
