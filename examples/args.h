// Command-line parsing shared by the examples: `--name value` or
// `--name=value`, integers checked against a range, and every refusal one
// line on stderr followed by exit status 2.
#ifndef KAVRO_SCHEMA_EXAMPLES_ARGS_H_
#define KAVRO_SCHEMA_EXAMPLES_ARGS_H_

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace examples {

[[noreturn]] inline void Usage(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s (see --help)\n", program, what.c_str());
  std::exit(2);
}

// Walks argv. Next() gives the next option's name (without "--"), or false at
// the end; Value() its value, from "=value" or the following argument.
class Args {
 public:
  Args(const char* program, int argc, char** argv) : program_(program), argc_(argc), argv_(argv) {}

  bool Next(std::string* name) {
    if (++i_ >= argc_) return false;
    std::string arg = argv_[i_];
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) Usage(program_, "unexpected argument '" + arg + "'");
    const std::size_t eq = arg.find('=');
    has_inline_ = eq != std::string::npos;
    *name = arg.substr(2, has_inline_ ? eq - 2 : std::string::npos);
    inline_value_ = has_inline_ ? arg.substr(eq + 1) : std::string();
    name_ = *name;
    return true;
  }

  std::string Value() {
    if (has_inline_) return inline_value_;
    if (++i_ >= argc_) Usage(program_, "--" + name_ + " needs a value");
    return argv_[i_];
  }

  int64_t Int(int64_t lo, int64_t hi) {
    const std::string text = Value();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
      Usage(program_, "--" + name_ + " takes an integer from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ", not '" + text + "'");
    }
    return v;
  }

  [[noreturn]] void Unknown() { Usage(program_, "unknown option --" + name_); }

 private:
  const char* program_;
  int argc_;
  char** argv_;
  int i_ = 0;
  bool has_inline_ = false;
  std::string inline_value_;
  std::string name_;
};

}  // namespace examples

#endif  // KAVRO_SCHEMA_EXAMPLES_ARGS_H_
