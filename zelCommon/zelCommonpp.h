// SPDX-License-Identifier: MIT
// zelCommonpp: C++ helpers on top of zelCommon.h, header only.
#ifndef ZEL_COMMONPP_H
#define ZEL_COMMONPP_H

#include <cstring>
#include <string>

#include "zelCommon.h"

// zelEscapeText for one formatted argument: c_str() is the text itself when
// nothing needs escaping (the common case costs one scan), else a copy.
class ZelEscaped {
 public:
  explicit ZelEscaped(const char *text) : text_(text ? text : "") {
    size_t need = zelEscapeText(text_, nullptr, 0);
    if (need == strlen(text_)) return;  // escaping only ever lengthens a text
    try {
      escaped_.resize(need);
      zelEscapeText(text_, &escaped_[0], need + 1);
      text_ = escaped_.c_str();
    } catch (...) {
      text_ = "?";  // no memory for the copy: the line still cannot be split
    }
  }
  explicit ZelEscaped(const std::string &text) : ZelEscaped(text.c_str()) {}
  ZelEscaped(const ZelEscaped &) = delete;
  ZelEscaped &operator=(const ZelEscaped &) = delete;
  const char *c_str() const { return text_; }

 private:
  std::string escaped_;
  const char *text_;
};

#endif  // ZEL_COMMONPP_H
