// The product line's models as their version line names them, with the class
// each belongs to.  Class 4 are the appliance models, whose host may be
// halted and rebooted from the library.
#pragma once

namespace model_table {

struct Model {
  const char* name;
  int model_class;
};

inline constexpr Model kModels[] = {
    {"QF100", 0}, {"QF200", 1}, {"QA300", 4}, {"QA500", 4}, {"QF1000", 2}, {"QF5000", 3},
};

// The class of a model name (whole name, with case), or -1.
inline int class_of(const char* name, unsigned long length) {
  for (const Model& m : kModels) {
    unsigned long i = 0;
    while (i < length && m.name[i] != '\0' && m.name[i] == name[i]) ++i;
    if (i == length && m.name[i] == '\0') return m.model_class;
  }
  return -1;
}

}  // namespace model_table
