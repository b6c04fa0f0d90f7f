// IntArg: an integer parameter as the binding's functions take it.
#ifndef KAVRO_SCHEMA_PYTHON_INT_ARG_H_
#define KAVRO_SCHEMA_PYTHON_INT_ARG_H_

#include <Python.h>
#include <pybind11/pybind11.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// A Python int, or an object that stands for one (__index__: a numpy
// integer), within T's range. Anything else is refused with TypeError:
// floats, and numbers that int() would truncate (Decimal, Fraction), which
// the binding library's own conversion lets through. Shown as `int` in the
// signatures, as the type stubs say.
template <typename T>
struct IntArg {
  T value{};
  operator T() const { return value; }  // NOLINT(google-explicit-constructor)
};

}  // namespace kavro_schema::binding

namespace pybind11::detail {

template <typename T>
struct type_caster<kavro_schema::binding::IntArg<T>> {
  PYBIND11_TYPE_CASTER(kavro_schema::binding::IntArg<T>, const_name("int"));

  bool load(handle src, bool /*convert*/) {
    object index;
    if (!PyLong_Check(src.ptr())) {
      if (!PyIndex_Check(src.ptr())) return false;
      index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
      if (!index) {
        PyErr_Clear();
        return false;
      }
      src = index;
    }
    make_caster<T> inner;
    if (!inner.load(src, /*convert=*/false)) return false;
    value.value = cast_op<T>(inner);
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // KAVRO_SCHEMA_PYTHON_INT_ARG_H_
