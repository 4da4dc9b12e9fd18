// Assertion reporting; see include/isc/assertions.h.
