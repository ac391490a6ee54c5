// fmt's compiled part (what libfmt.so holds), built once into nurv_base. Debian ships no libfmt.a, and
// a program linked with a static libstdc++ (the client, see cmake/static_deps.cmake) must not load
// libfmt.so, which would bring the shared libstdc++ in beside it. Every other translation unit keeps
// the ordinary declarations: fmt used header-only would compile the whole formatter into each of them.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// What format.h declares extern, and the floating-point conversions it calls.
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

}  // namespace detail
FMT_END_NAMESPACE
