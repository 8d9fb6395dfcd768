#pragma once
// Small vector and matrix types of the geometry kernel. Matrices are 4 x 4, column-major
// (element (row r, column c) at 4c + r): columns 0 to 2 are the axes, column 3 the translation,
// and a point p is placed as M * (p, 1). A product a * b applies b first.
#include <array>
#include <cmath>
#include <cstdint>

namespace brenlow::mesh {

using Mat4f = std::array<float, 16>;
using Mat4d = std::array<double, 16>;

template <class T>
struct Vec2 {
  T x = 0, y = 0;
};
template <class T>
struct Vec3 {
  T x = 0, y = 0, z = 0;
};
using Vec2f = Vec2<float>;
using Vec2d = Vec2<double>;
using Vec3f = Vec3<float>;
using Vec3d = Vec3<double>;

inline constexpr Mat4f kIdentityF = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
inline constexpr Mat4d kIdentityD = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

template <class T>
inline Vec3<T> operator+(Vec3<T> a, Vec3<T> b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <class T>
inline Vec3<T> operator-(Vec3<T> a, Vec3<T> b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <class T>
inline Vec3<T> operator*(Vec3<T> a, T s) {
  return {a.x * s, a.y * s, a.z * s};
}
template <class T>
inline T dot(Vec3<T> a, Vec3<T> b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <class T>
inline Vec3<T> cross(Vec3<T> a, Vec3<T> b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// v times the reciprocal of its length when that reciprocal is a positive finite number, else
// the zero vector.
template <class T>
inline Vec3<T> normalised(Vec3<T> v) {
  const T r = T(1) / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (std::isfinite(r) && r > T(0)) return {v.x * r, v.y * r, v.z * r};
  return {0, 0, 0};
}

// Column c of a matrix as a vector (the first three entries).
template <class T>
inline Vec3<T> column(const std::array<T, 16>& m, int c) {
  return {m[4 * c], m[4 * c + 1], m[4 * c + 2]};
}

// a * b; column j is a.col0 * b[j].x + a.col1 * b[j].y + a.col2 * b[j].z + a.col3 * b[j].w,
// added left to right.
template <class T>
inline std::array<T, 16> mat4_mul(const std::array<T, 16>& a, const std::array<T, 16>& b) {
  std::array<T, 16> out{};
  for (int j = 0; j < 4; ++j) {
    const T x = b[4 * j], y = b[4 * j + 1], z = b[4 * j + 2], w = b[4 * j + 3];
    for (int r = 0; r < 4; ++r) {
      out[4 * j + r] = a[r] * x + a[4 + r] * y + a[8 + r] * z + a[12 + r] * w;
    }
  }
  return out;
}
inline Mat4f mat4_mul_f32(const Mat4f& a, const Mat4f& b) { return mat4_mul(a, b); }
inline Mat4d mat4_mul_f64(const Mat4d& a, const Mat4d& b) { return mat4_mul(a, b); }

// M * (p, 1), the first three components, each x * col0 + y * col1 + z * col2 + col3.
template <class T>
inline Vec3<T> transform_point(const std::array<T, 16>& m, Vec3<T> p) {
  return {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
          p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
}

inline Mat4d widen(const Mat4f& m) {
  Mat4d out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<double>(m[i]);
  return out;
}

}  // namespace brenlow::mesh
