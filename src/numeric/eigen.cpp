#include "numeric/eigen.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavlik {

namespace {

constexpr double kRealPivotFloor = 1e-30;
constexpr double kComplexPivotFloor = 1e-20;

double cabs1(Complex a) {
  return std::fabs(a.re) + std::fabs(a.im);
}

}  // namespace

// Gauss-Jordan elimination in place. Row exchanges are recorded in work and undone at the end
// as column exchanges of the inverse.
int MatInverse(double x[], int n, int m, int work[], std::FILE* out) {
  for (int c = 0; c < n; c++) {
    int pivot = c;
    double xmax = 0;
    for (int i = c; i < n; i++) {
      if (std::fabs(x[i * m + c]) > xmax) {
        xmax = std::fabs(x[i * m + c]);
        pivot = i;
      }
    }
    work[c] = pivot;
    if (xmax < kRealPivotFloor) {
      std::fprintf(out, "\nDet becomes zero at %3d!\t\n", c + 1);
      return -1;
    }
    if (pivot != c)
      for (int j = 0; j < m; j++) std::swap(x[c * m + j], x[pivot * m + j]);
    const double p = 1 / x[c * m + c];
    for (int i = 0; i < n; i++) {
      if (i == c) continue;
      const double f = p * x[i * m + c];
      for (int j = 0; j < m; j++) x[i * m + j] -= f * x[c * m + j];
      x[i * m + c] = -f;
    }
    for (int j = 0; j < m; j++) x[c * m + j] *= p;
    x[c * m + c] = p;
  }
  for (int c = n - 1; c >= 0; c--) {
    const int k = work[c];
    if (k != c)
      for (int i = 0; i < n; i++) std::swap(x[i * m + c], x[i * m + k]);
  }
  return 0;
}

int MatInverse(double x[], int n, int m, int work[]) {
  return MatInverse(x, n, m, work, stdout);
}

int ComplexMatInverse(Complex x[], int n, int m, int work[], std::FILE* out) {
  for (int c = 0; c < n; c++) {
    int pivot = c;
    double xmax = 0;
    for (int i = c; i < n; i++) {
      if (cabs1(x[i * m + c]) > xmax) {
        xmax = cabs1(x[i * m + c]);
        pivot = i;
      }
    }
    work[c] = pivot;
    if (xmax < kComplexPivotFloor) {
      std::fprintf(out, "\nDet goes to zero at %8d!\t\n", c + 1);
      return -1;
    }
    if (pivot != c)
      for (int j = 0; j < m; j++) std::swap(x[c * m + j], x[pivot * m + j]);
    const Complex p = cdiv(cmake(1, 0), x[c * m + c]);
    for (int i = 0; i < n; i++) {
      if (i == c) continue;
      const Complex f = cby(p, x[i * m + c]);
      for (int j = 0; j < m; j++) x[i * m + j] = csub(x[i * m + j], cby(f, x[c * m + j]));
      x[i * m + c] = cfactor(f, -1);
    }
    for (int j = 0; j < m; j++) x[c * m + j] = cby(x[c * m + j], p);
    x[c * m + c] = p;
  }
  for (int c = n - 1; c >= 0; c--) {
    const int k = work[c];
    if (k != c)
      for (int i = 0; i < n; i++) std::swap(x[i * m + c], x[i * m + k]);
  }
  return 0;
}

int ComplexMatInverse(Complex x[], int n, int m, int work[]) {
  return ComplexMatInverse(x, n, m, work, stdout);
}

namespace {

constexpr double kMachineEpsilon = 0x1p-39;  // precision the QR iteration works to
constexpr int kMaxIterations = 30;           // per eigenvalue
constexpr double kRadix = 2;                 // balancing scales by powers of this

/// Row-major n x n view.
struct Square {
  double* a;
  int n;
  double& operator()(int i, int j) const { return a[i * n + j]; }
};

void swap_rows(Square a, int i, int k, int from, int to) {
  for (int j = from; j < to; j++) std::swap(a(i, j), a(k, j));
}

void swap_columns(Square a, int j, int k, int from, int to) {
  for (int i = from; i < to; i++) std::swap(a(i, j), a(i, k));
}

/// Balancing. Rows and columns that isolate an eigenvalue are permuted to the ends, leaving the
/// active block low..high (inclusive); that block is then scaled by powers of the radix until
/// no row-and-column pair can be made 5% smaller in norm. scale[i] is the permutation index
/// for i outside low..high and the scale factor inside.
void balance(Square a, double scale[], int& low, int& high) {
  const int n = a.n;
  int k = 0, l = n - 1;
  // A row whose off-diagonal entries in columns 0..l vanish goes to position l.
  for (bool found = true; found && l >= 0;) {
    found = false;
    for (int j = l; j >= 0; j--) {
      bool isolated = true;
      for (int i = 0; i <= l && isolated; i++)
        if (i != j && a(j, i) != 0) isolated = false;
      if (!isolated) continue;
      scale[l] = j;
      if (j != l) {
        swap_columns(a, j, l, 0, l + 1);
        swap_rows(a, j, l, k, n);
      }
      if (l == 0) {
        low = high = 0;
        return;
      }
      l--;
      found = true;
      break;
    }
  }
  // A column whose off-diagonal entries in rows k..l vanish goes to position k.
  for (bool found = true; found;) {
    found = false;
    for (int j = k; j <= l; j++) {
      bool isolated = true;
      for (int i = k; i <= l && isolated; i++)
        if (i != j && a(i, j) != 0) isolated = false;
      if (!isolated) continue;
      scale[k] = j;
      if (j != k) {
        swap_columns(a, j, k, 0, l + 1);
        swap_rows(a, j, k, k, n);
      }
      k++;
      found = true;
      break;
    }
  }
  for (int i = k; i <= l; i++) scale[i] = 1;
  constexpr double radix2 = kRadix * kRadix;
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = k; i <= l; i++) {
      double c = 0, r = 0;
      for (int j = k; j <= l; j++) {
        if (j == i) continue;
        c += std::fabs(a(j, i));
        r += std::fabs(a(i, j));
      }
      // Infinite or undefined norms cannot be balanced (and would never stop scaling).
      if (c == 0 || r == 0 || !std::isfinite(c + r)) continue;
      const double s = c + r;
      double f = 1;
      for (double g = r / kRadix; c < g; c *= radix2) f *= kRadix;
      for (double g = r * kRadix; c >= g; c /= radix2) f /= kRadix;
      if ((c + r) / f >= 0.95 * s) continue;
      scale[i] *= f;
      changed = true;
      const double g = 1 / f;
      for (int j = k; j < n; j++) a(i, j) *= g;
      for (int j = 0; j <= l; j++) a(j, i) *= f;
    }
  }
  low = k;
  high = l;
}

/// Reduction of rows and columns low..high to upper Hessenberg form by elementary similarity
/// transformations with pivoting. The multipliers stay below the subdiagonal and the pivot
/// rows in perm[] for accumulate_hessenberg.
void reduce_hessenberg(Square a, int low, int high, double perm[]) {
  const int n = a.n;
  for (int m = low + 1; m < high; m++) {
    double x = 0;
    int i = m;
    for (int j = m; j <= high; j++) {
      if (std::fabs(a(j, m - 1)) > std::fabs(x)) {
        x = a(j, m - 1);
        i = j;
      }
    }
    perm[m] = i;
    if (i != m) {
      swap_rows(a, i, m, m - 1, n);
      swap_columns(a, i, m, 0, high + 1);
    }
    if (x == 0) continue;
    for (int r = m + 1; r <= high; r++) {
      double y = a(r, m - 1);
      if (y == 0) continue;
      y /= x;
      a(r, m - 1) = y;
      for (int j = m; j < n; j++) a(r, j) -= y * a(m, j);
      for (int j = 0; j <= high; j++) a(j, m) += y * a(j, r);
    }
  }
}

/// z = the product of the transformations reduce_hessenberg applied.
void accumulate_hessenberg(Square a, int low, int high, const double perm[], Square z) {
  const int n = a.n;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) z(i, j) = i == j ? 1 : 0;
  for (int mp = high - 1; mp > low; mp--) {
    for (int i = mp + 1; i <= high; i++) z(i, mp) = a(i, mp - 1);
    const int i = static_cast<int>(perm[mp]);
    if (i == mp) continue;
    for (int j = mp; j <= high; j++) {
      z(mp, j) = z(i, j);
      z(i, j) = 0;
    }
    z(i, mp) = 1;
  }
}

/// Eigenvalues of the upper Hessenberg matrix h by the shifted double-step QR iteration and,
/// when z is given (holding the accumulated reduction), the eigenvectors of the balanced
/// matrix in z: a real eigenvalue's vector in its column, a complex pair (wi[j] > 0,
/// wi[j + 1] < 0) as real part in column j and imaginary part in column j + 1.
/// Returns false when an eigenvalue does not converge in kMaxIterations.
bool hessenberg_qr(Square h, int low, int high, double wr[], double wi[], double* zdata) {
  const int n = h.n;
  const bool vectors = zdata != nullptr;
  const Square z{zdata, n};
  double norm = 0;
  for (int i = 0; i < n; i++) {
    for (int j = std::max(i - 1, 0); j < n; j++) norm += std::fabs(h(i, j));
    if (i < low || i > high) {
      wr[i] = h(i, i);
      wi[i] = 0;
    }
  }
  double t = 0;  // sum of the exceptional shifts already subtracted from the diagonal
  double p = 0, q = 0, r = 0, s = 0, w = 0, x = 0, y = 0, zz = 0;
  int en = high;
  while (en >= low) {
    int its = 0;
    const int na = en - 1;
    for (;;) {
      // Look for a single negligible subdiagonal element, splitting off rows l..en.
      int l = en;
      for (; l > low; l--) {
        s = std::fabs(h(l - 1, l - 1)) + std::fabs(h(l, l));
        if (s == 0) s = norm;
        if (std::fabs(h(l, l - 1)) <= kMachineEpsilon * s) break;
      }
      x = h(en, en);
      if (l == en) {  // one root
        h(en, en) = x + t;
        wr[en] = h(en, en);
        wi[en] = 0;
        en = na;
        break;
      }
      y = h(na, na);
      w = h(en, na) * h(na, en);
      if (l == na) {  // two roots
        p = (y - x) / 2;
        q = p * p + w;
        zz = std::sqrt(std::fabs(q));
        h(en, en) = x + t;
        x = h(en, en);
        h(na, na) = y + t;
        if (q >= 0) {  // a real pair: one Givens-like rotation makes the block triangular
          zz = p + std::copysign(zz, p);
          wr[na] = x + zz;
          wr[en] = zz != 0 ? x - w / zz : wr[na];
          wi[na] = wi[en] = 0;
          x = h(en, na);
          s = std::fabs(x) + std::fabs(zz);
          p = x / s;
          q = zz / s;
          r = std::sqrt(p * p + q * q);
          p /= r;
          q /= r;
          for (int j = na; j < n; j++) {
            zz = h(na, j);
            h(na, j) = q * zz + p * h(en, j);
            h(en, j) = q * h(en, j) - p * zz;
          }
          for (int i = 0; i <= en; i++) {
            zz = h(i, na);
            h(i, na) = q * zz + p * h(i, en);
            h(i, en) = q * h(i, en) - p * zz;
          }
          if (vectors) {
            for (int i = low; i <= high; i++) {
              zz = z(i, na);
              z(i, na) = q * zz + p * z(i, en);
              z(i, en) = q * z(i, en) - p * zz;
            }
          }
        } else {  // a complex pair
          wr[na] = wr[en] = x + p;
          wi[na] = zz;
          wi[en] = -zz;
        }
        en -= 2;
        break;
      }
      if (its == kMaxIterations) return false;
      if (its == 10 || its == 20) {  // exceptional shift
        t += x;
        for (int i = low; i <= en; i++) h(i, i) -= x;
        s = std::fabs(h(en, na)) + std::fabs(h(na, en - 2));
        x = y = 0.75 * s;
        w = -0.4375 * s * s;
      }
      its++;
      // Look for two consecutive small subdiagonal elements: start the step at row m.
      int m = en - 2;
      for (;; m--) {
        zz = h(m, m);
        r = x - zz;
        s = y - zz;
        p = (r * s - w) / h(m + 1, m) + h(m, m + 1);
        q = h(m + 1, m + 1) - zz - r - s;
        r = h(m + 2, m + 1);
        s = std::fabs(p) + std::fabs(q) + std::fabs(r);
        p /= s;
        q /= s;
        r /= s;
        if (m == l) break;
        if (std::fabs(h(m, m - 1)) * (std::fabs(q) + std::fabs(r)) <=
            kMachineEpsilon * std::fabs(p) *
                (std::fabs(h(m - 1, m - 1)) + std::fabs(zz) + std::fabs(h(m + 1, m + 1))))
          break;
      }
      for (int i = m + 2; i <= en; i++) {
        h(i, i - 2) = 0;
        if (i != m + 2) h(i, i - 3) = 0;
      }
      // Double QR step on rows l..en and columns m..en.
      for (int k = m; k <= na; k++) {
        const bool notlast = k != na;
        if (k != m) {
          p = h(k, k - 1);
          q = h(k + 1, k - 1);
          r = notlast ? h(k + 2, k - 1) : 0;
          x = std::fabs(p) + std::fabs(q) + std::fabs(r);
          if (x == 0) continue;
          p /= x;
          q /= x;
          r /= x;
        }
        s = std::copysign(std::sqrt(p * p + q * q + r * r), p);
        if (k != m)
          h(k, k - 1) = -s * x;
        else if (l != m)
          h(k, k - 1) = -h(k, k - 1);
        p += s;
        x = p / s;
        y = q / s;
        zz = r / s;
        q /= p;
        r /= p;
        const int jmax = std::min(en, k + 3);
        if (notlast) {
          for (int j = k; j < n; j++) {
            p = h(k, j) + q * h(k + 1, j) + r * h(k + 2, j);
            h(k, j) -= p * x;
            h(k + 1, j) -= p * y;
            h(k + 2, j) -= p * zz;
          }
          for (int i = 0; i <= jmax; i++) {
            p = x * h(i, k) + y * h(i, k + 1) + zz * h(i, k + 2);
            h(i, k) -= p;
            h(i, k + 1) -= p * q;
            h(i, k + 2) -= p * r;
          }
          if (vectors) {
            for (int i = low; i <= high; i++) {
              p = x * z(i, k) + y * z(i, k + 1) + zz * z(i, k + 2);
              z(i, k) -= p;
              z(i, k + 1) -= p * q;
              z(i, k + 2) -= p * r;
            }
          }
        } else {
          for (int j = k; j < n; j++) {
            p = h(k, j) + q * h(k + 1, j);
            h(k, j) -= p * x;
            h(k + 1, j) -= p * y;
          }
          for (int i = 0; i <= jmax; i++) {
            p = x * h(i, k) + y * h(i, k + 1);
            h(i, k) -= p;
            h(i, k + 1) -= p * q;
          }
          if (vectors) {
            for (int i = low; i <= high; i++) {
              p = x * z(i, k) + y * z(i, k + 1);
              z(i, k) -= p;
              z(i, k + 1) -= p * q;
            }
          }
        }
      }
    }
  }
  if (!vectors || norm == 0) return true;

  // Back substitution: eigenvectors of the quasi-triangular form, into the columns of h.
  for (en = n - 1; en >= 0; en--) {
    p = wr[en];
    q = wi[en];
    const int na = en - 1;
    if (q == 0) {  // real vector
      int m = en;
      h(en, en) = 1;
      for (int i = na; i >= 0; i--) {
        w = h(i, i) - p;
        r = 0;
        for (int j = m; j <= en; j++) r += h(i, j) * h(j, en);
        if (wi[i] < 0) {
          zz = w;
          s = r;
          continue;
        }
        m = i;
        if (wi[i] == 0) {
          t = w != 0 ? w : kMachineEpsilon * norm;
          h(i, en) = -r / t;
        } else {  // solve the 2 x 2 real system of a complex pair's block
          x = h(i, i + 1);
          y = h(i + 1, i);
          q = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i];
          t = (x * s - zz * r) / q;
          h(i, en) = t;
          h(i + 1, en) = std::fabs(x) > std::fabs(zz) ? (-r - w * t) / x : (-s - y * t) / zz;
        }
      }
    } else if (q < 0) {  // complex vector of the pair (na, en): real part na, imaginary en
      int m = na;
      // Last component chosen imaginary so the eigenvector matrix stays triangular.
      if (std::fabs(h(en, na)) > std::fabs(h(na, en))) {
        h(na, na) = q / h(en, na);
        h(na, en) = -(h(en, en) - p) / h(en, na);
      } else {
        const Complex c = cdiv(cmake(0, -h(na, en)), cmake(h(na, na) - p, q));
        h(na, na) = c.re;
        h(na, en) = c.im;
      }
      h(en, na) = 0;
      h(en, en) = 1;
      for (int i = na - 1; i >= 0; i--) {
        w = h(i, i) - p;
        double ra = 0, sa = 0;
        for (int j = m; j <= en; j++) {
          ra += h(i, j) * h(j, na);
          sa += h(i, j) * h(j, en);
        }
        if (wi[i] < 0) {
          zz = w;
          r = ra;
          s = sa;
          continue;
        }
        m = i;
        if (wi[i] == 0) {
          const Complex c = cdiv(cmake(-ra, -sa), cmake(w, q));
          h(i, na) = c.re;
          h(i, en) = c.im;
        } else {  // solve the 2 x 2 complex system
          x = h(i, i + 1);
          y = h(i + 1, i);
          double vr = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i] - q * q;
          const double vi = (wr[i] - p) * 2 * q;
          if (vr == 0 && vi == 0)
            vr = kMachineEpsilon * norm *
                 (std::fabs(w) + std::fabs(q) + std::fabs(x) + std::fabs(y) + std::fabs(zz));
          const Complex c =
              cdiv(cmake(x * r - zz * ra + q * sa, x * s - zz * sa - q * ra), cmake(vr, vi));
          h(i, na) = c.re;
          h(i, en) = c.im;
          if (std::fabs(x) > std::fabs(zz) + std::fabs(q)) {
            h(i + 1, na) = (-ra - w * h(i, na) + q * h(i, en)) / x;
            h(i + 1, en) = (-sa - w * h(i, en) - q * h(i, na)) / x;
          } else {
            const Complex d = cdiv(cmake(-r - y * h(i, na), -s - y * h(i, en)), cmake(zz, q));
            h(i + 1, na) = d.re;
            h(i + 1, en) = d.im;
          }
        }
      }
    }
  }
  // Vectors of the roots isolated by balancing.
  for (int i = 0; i < n; i++) {
    if (i >= low && i <= high) continue;
    for (int j = i; j < n; j++) z(i, j) = h(i, j);
  }
  // Multiply by the transformation matrix to get the vectors of the balanced full matrix.
  for (int j = n - 1; j >= low; j--) {
    const int m = std::min(j, high);
    for (int i = low; i <= high; i++) {
      zz = 0;
      for (int k = low; k <= m; k++) zz += z(i, k) * h(k, j);
      z(i, j) = zz;
    }
  }
  return true;
}

/// Undoes the balancing on the columns of z: scales rows low..high, then undoes the
/// permutations, the last one made first.
void unbalance(Square z, int low, int high, const double scale[]) {
  const int n = z.n;
  // With a one-row active block, scale[low] is a permutation index, not a factor.
  if (low < high)
    for (int i = low; i <= high; i++)
      for (int j = 0; j < n; j++) z(i, j) *= scale[i];
  for (int ii = 0; ii < n; ii++) {
    int i = ii;
    if (i >= low && i <= high) continue;
    if (i < low) i = low - 1 - ii;
    const int k = static_cast<int>(scale[i]);
    if (k != i) swap_rows(z, i, k, 0, n);
  }
}

}  // namespace

int EigenGeneral(int job, double A[], int n, double rr[], double ri[], double vr[], double vi[],
                 double work[]) {
  if (n <= 0) return 0;
  const bool vectors = job == 1;
  const Square a{A, n};
  double* scale = work;
  double* perm = work + n;
  int low = 0, high = 0;
  balance(a, scale, low, high);
  reduce_hessenberg(a, low, high, perm);
  if (vectors) accumulate_hessenberg(a, low, high, perm, Square{vr, n});
  if (!hessenberg_qr(a, low, high, rr, ri, vectors ? vr : nullptr)) return -1;
  // Infinite entries, or scalings beyond the double range, end in values that are not numbers:
  // a failure, never a result.
  for (int i = 0; i < n; i++)
    if (!std::isfinite(rr[i]) || !std::isfinite(ri[i])) return -1;
  if (vectors) {
    const Square zr{vr, n}, zi{vi, n};
    unbalance(zr, low, high, scale);
    // Spread each complex pair over both columns: v_j = re + i im, v_{j+1} its conjugate.
    for (int j = 0; j < n; j++) {
      if (ri[j] > 0 && j + 1 < n) {
        for (int i = 0; i < n; i++) {
          const double re = zr(i, j), im = zr(i, j + 1);
          zr(i, j + 1) = re;
          zi(i, j) = im;
          zi(i, j + 1) = -im;
        }
        j++;
      } else {
        for (int i = 0; i < n; i++) zi(i, j) = 0;
      }
    }
  }
  // Selection sort by decreasing real part; ties keep the earlier eigenvalue first.
  for (int i = 0; i < n; i++) {
    int k = i;
    for (int j = i + 1; j < n; j++)
      if (rr[j] > rr[k]) k = j;
    if (k == i) continue;
    std::swap(rr[i], rr[k]);
    std::swap(ri[i], ri[k]);
    if (vectors) {
      swap_columns(Square{vr, n}, i, k, 0, n);
      swap_columns(Square{vi, n}, i, k, 0, n);
    }
  }
  const double complex_floor = std::sqrt(kMachineEpsilon);
  for (int i = 0; i < n; i++)
    if (std::fabs(ri[i]) > complex_floor) return 1;
  return 0;
}

}  // namespace tavlik
