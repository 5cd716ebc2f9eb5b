#pragma once

#include <cstdint>

namespace tavlik {

/// The inner loops of the pruning recursion. Partial blocks are pattern-major and base-minor
/// (entry h*4 + j); P is a row-major 4x4 transition matrix (row = parent base). A "set" form
/// writes the first child's contribution, a "mul" form multiplies a further child's into it;
/// starting from the first child instead of from ones gives bit-identical results.
struct PartialsKernel {
  /// parent[h*4+j] = sum_k P[j*4+k] * child[h*4+k] for h < npatt.
  void (*inner_set)(double* parent, const double* child, const double* P, int npatt);
  /// parent[h*4+j] *= sum_k P[j*4+k] * child[h*4+k].
  void (*inner_mul)(double* parent, const double* child, const double* P, int npatt);
  /// parent[h*4+j] = P[j*4 + code[h]]: a clean tip selects a column of P.
  void (*tip_set)(double* parent, const unsigned char* code, const double* P, int npatt);
  /// parent[h*4+j] *= P[j*4 + code[h]].
  void (*tip_mul)(double* parent, const unsigned char* code, const double* P, int npatt);
  /// A node with two children in one pass, bit-identical to a set form for the first child and a
  /// mul form for the second: parent[h*4+j] = (P1 x1)_j * (P2 x2)_j, with x1, x2 inner partials.
  void (*pair_inner)(double* parent, const double* c1, const double* P1, const double* c2,
                     const double* P2, int npatt);
  /// The same with a clean tip (codes) for one child and inner partials for the other.
  void (*pair_tip_inner)(double* parent, const unsigned char* code, const double* P1,
                         const double* c2, const double* P2, int npatt);
  /// The same with two clean tips.
  void (*pair_tips)(double* parent, const unsigned char* code1, const double* P1,
                    const unsigned char* code2, const double* P2, int npatt);
  /// Gathering forms over n outputs: output j takes its children's inputs from row i1[j] (and
  /// i2[j]) of their partials or codes instead of row j, through the same arithmetic as the
  /// forms above, so each output is bit-identical to theirs on the same inputs.
  void (*pair_inner_at)(double* parent, const double* c1, const unsigned char* i1, const double* P1,
                        const double* c2, const unsigned char* i2, const double* P2, int n);
  void (*pair_tip_inner_at)(double* parent, const unsigned char* code, const unsigned char* i1,
                            const double* P1, const double* c2, const unsigned char* i2,
                            const double* P2, int n);
  void (*pair_tips_at)(double* parent, const unsigned char* code1, const unsigned char* i1,
                       const double* P1, const unsigned char* code2, const unsigned char* i2,
                       const double* P2, int n);
  /// The gathering forms with 16-bit rows for the inner children (children of more rows than a
  /// block has).
  void (*pair_inner_at16)(double* parent, const double* c1, const std::uint16_t* i1,
                          const double* P1, const double* c2, const std::uint16_t* i2,
                          const double* P2, int n);
  void (*pair_tip_inner_at16)(double* parent, const unsigned char* code, const unsigned char* i1,
                              const double* P1, const double* c2, const std::uint16_t* i2,
                              const double* P2, int n);
  /// 16-bit rows for the first child, 8-bit rows for the second.
  void (*pair_inner_at16_8)(double* parent, const double* c1, const std::uint16_t* i1,
                            const double* P1, const double* c2, const unsigned char* i2,
                            const double* P2, int n);
  /// A child's contribution at W rows of its partials: T[w*4+j] = sum_k P[j*4+k] child[first[w]*4+k],
  /// through the arithmetic of the forms above. Where a child's rows repeat (its clade's columns
  /// do), the table holds each distinct contribution once and the forms below read it back.
  void (*child_table)(double* T, const double* child, const std::int32_t* first, const double* P,
                      int W);
  /// pair_inner with the first child's contribution at output h read from T[slot[h]*4].
  void (*pair_table_inner)(double* parent, const std::uint16_t* slot, const double* T,
                           const double* c2, const double* P2, int npatt);
  /// pair_tip_inner with the inner child's contribution read from T[slot[h]*4].
  void (*pair_tip_table)(double* parent, const unsigned char* code, const double* P1,
                         const std::uint16_t* slot, const double* T, int npatt);
  /// Both children's contributions read from tables.
  void (*pair_tables)(double* parent, const std::uint16_t* slot1, const double* T1,
                      const std::uint16_t* slot2, const double* T2, int npatt);
  const char* name;
};

/// The plain scalar kernel: the reference every other kernel is checked against.
const PartialsKernel& scalar_kernel();
/// The fastest kernel this processor runs, chosen once at start-up: the AVX2+FMA kernel with its
/// forms of two inner children two patterns per 512-bit vector where AVX-512 is available (unless
/// the environment sets TAVLIK_NO_AVX512), the AVX2+FMA kernel where only that is, otherwise the
/// scalar one. The wide forms give the AVX2 forms' bits. They pay only on partials that start on
/// cache lines (the storage's allocator sees to that): a vector of two patterns that straddles two
/// lines made the kept passes slower than the AVX2 forms.
const PartialsKernel& best_kernel();
/// The AVX2+FMA kernel, or the scalar one on a processor without AVX2 and FMA.
const PartialsKernel& avx2_kernel();

}  // namespace tavlik
