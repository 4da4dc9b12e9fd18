// Fixed-point time values; see include/quor/fixed_point.h.
