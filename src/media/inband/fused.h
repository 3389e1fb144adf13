#pragma once
// Whether the in-band analysis may fuse multiplies into additions where the
// processor has fused multiply-add. Beside `limit_vector_lanes` (analysis.h),
// the other run-time choice of the vector paths, for tests and benchmarks
// that take the paths a processor without FMA takes.

namespace brenvo::media::inband {

// false: the DTMF bank's chains and the two-frequency probes' chains step as
// on a processor without fused multiply-add (and so without AVX-512),
// whatever this one has; true (the default): fused where the processor has
// it. The widths agree with each other either way; the two settings may
// differ in the last bits.
void allow_fused_multiply_add(bool allowed) noexcept;

}  // namespace brenvo::media::inband
