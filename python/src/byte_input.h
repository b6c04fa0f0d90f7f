// ByteInput: a Python bytes, bytearray or str argument as the binding's
// functions take it, without a copy.
#ifndef KAVRO_SCHEMA_PYTHON_BYTE_INPUT_H_
#define KAVRO_SCHEMA_PYTHON_BYTE_INPUT_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>

namespace kavro_schema::binding {

namespace py = pybind11;

// A Python bytes, bytearray or str argument (a str stands for its UTF-8
// bytes). Holds a reference; the bytes are read by the function using it.
struct ByteInput {
  py::object obj;
  const char* data = nullptr;  // valid while the interpreter lock is held
  std::size_t size = 0;
  bool immutable = false;      // bytes and str: readable without the lock
};

}  // namespace kavro_schema::binding

namespace pybind11::detail {

template <>
struct type_caster<kavro_schema::binding::ByteInput> {
  PYBIND11_TYPE_CASTER(kavro_schema::binding::ByteInput, const_name("bytes | bytearray | str"));

  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    Py_ssize_t size = 0;
    if (PyBytes_Check(obj)) {
      value.data = PyBytes_AS_STRING(obj);
      size = PyBytes_GET_SIZE(obj);
      value.immutable = true;
    } else if (PyByteArray_Check(obj)) {
      value.data = PyByteArray_AS_STRING(obj);
      size = PyByteArray_GET_SIZE(obj);
    } else if (PyUnicode_Check(obj)) {
      // The UTF-8 form is cached on the str object and lives as long as it.
      value.data = PyUnicode_AsUTF8AndSize(obj, &size);
      if (value.data == nullptr) {
        PyErr_Clear();  // not encodable as UTF-8: reported as a TypeError
        return false;
      }
      value.immutable = true;
    } else {
      return false;
    }
    value.obj = reinterpret_borrow<object>(src);
    value.size = static_cast<std::size_t>(size);
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // KAVRO_SCHEMA_PYTHON_BYTE_INPUT_H_
