// A small terminal for tests: what a VT100-like terminal with a given width shows after some bytes.
// It knows what the embedded shell writes: printable UTF-8 (wide characters take two cells and start
// the next row when only the last column is left, leaving that cell as it was), the pending wrap after
// a row's last column, CR, LF, BS, and the CSI sequences A, B, C, D, G, H, J, K (other sequences and
// SGR are skipped). Rows never scroll off: the screen grows downwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "config/display_width.h"

namespace nurv::shell::wuzo::term {

class Screen {
 public:
  // onlcr: a line feed also returns the carriage, as a terminal behind output processing shows it.
  explicit Screen(int cols, bool onlcr = false) : cols_(cols), onlcr_(onlcr) {}

  void Feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      const unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1B) {
        i = Escape(bytes, i);
        continue;
      }
      if (b < 0x20 || b == 0x7F) {
        Control(b);
        ++i;
        continue;
      }
      size_t len = 1;
      char32_t c = utf8::Decode(bytes, i, len);
      Print(std::string(bytes.substr(i, len)), config::CodePointWidth(c));
      i += len;
    }
  }

  // Row r without trailing blanks; a wide character's second cell adds nothing.
  std::string Row(int r) const {
    if (r < 0 || r >= static_cast<int>(rows_.size())) return {};
    std::string out;
    for (const auto& cell : rows_[static_cast<size_t>(r)]) out += cell == kBlank ? " " : cell;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  // Rows from..to joined without separators (a wrapped line read back whole).
  std::string Joined(int from, int to) const {
    std::string out;
    for (int r = from; r <= to; ++r) {
      std::string row;
      for (const auto& cell : rows_.size() > static_cast<size_t>(r) ? rows_[static_cast<size_t>(r)]
                                                                     : std::vector<std::string>{})
        row += cell == kBlank ? " " : cell;
      out += row;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  int Rows() const { return static_cast<int>(rows_.size()); }
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }
  bool Pending() const { return pending_; }
  // The text on the cursor's row and every row after it that holds something.
  int LastUsedRow() const {
    for (int r = Rows() - 1; r >= 0; --r)
      if (!Row(r).empty()) return r;
    return 0;
  }

 private:
  static constexpr const char* kBlank = " ";
  static constexpr const char* kWideTail = "";

  std::vector<std::string>& RowAt(int r) {
    while (static_cast<int>(rows_.size()) <= r) rows_.emplace_back(static_cast<size_t>(cols_), kBlank);
    return rows_[static_cast<size_t>(r)];
  }

  void Print(const std::string& ch, int width) {
    if (pending_) {
      pending_ = false;
      col_ = 0;
      ++row_;
    }
    if (width == 2 && col_ == cols_ - 1) {
      col_ = 0;
      ++row_;
    }
    auto& row = RowAt(row_);
    row[static_cast<size_t>(col_)] = ch;
    if (width == 2 && col_ + 1 < cols_) row[static_cast<size_t>(col_ + 1)] = kWideTail;
    col_ += width;
    if (col_ >= cols_) {
      col_ = cols_ - 1;
      pending_ = true;
    }
  }

  void Control(unsigned char b) {
    switch (b) {
      case '\r':
        col_ = 0;
        pending_ = false;
        break;
      case '\n':
        if (onlcr_) col_ = 0;
        ++row_;
        pending_ = false;
        RowAt(row_);
        break;
      case '\b':
        // From the pending state a terminal may move from either of two columns; the shell must not
        // rely on it, and this one moves off the row's last column.
        if (col_ > 0) --col_;
        pending_ = false;
        break;
      default:
        break;
    }
  }

  size_t Escape(std::string_view bytes, size_t i) {
    if (i + 1 >= bytes.size()) return bytes.size();
    if (bytes[i + 1] != '[') return i + 2;
    size_t j = i + 2;
    std::string params;
    while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) < 0x40 || bytes[j] > 0x7E))
      params.push_back(bytes[j++]);
    if (j >= bytes.size()) return bytes.size();
    Csi(params, bytes[j]);
    return j + 1;
  }

  void Csi(const std::string& params, char f) {
    if (!params.empty() && (params[0] == '?' || params[0] == '>')) return;
    const int n = params.empty() ? 1 : std::atoi(params.c_str());
    switch (f) {
      case 'A':
        row_ = std::max(0, row_ - n);
        break;
      case 'B':
        row_ += n;
        RowAt(row_);
        break;
      case 'C':
        col_ = std::min(cols_ - 1, col_ + n);
        break;
      case 'D':
        col_ = std::max(0, col_ - n);
        break;
      case 'G':
        col_ = std::min(cols_ - 1, std::max(0, n - 1));
        break;
      case 'H':
        row_ = 0;
        col_ = 0;
        break;
      case 'J': {
        if (params == "2") {
          rows_.clear();
          break;
        }
        auto& row = RowAt(row_);
        for (int c = col_; c < cols_; ++c) row[static_cast<size_t>(c)] = kBlank;
        rows_.resize(static_cast<size_t>(row_ + 1));
        break;
      }
      case 'K': {
        auto& row = RowAt(row_);
        const int from = params == "2" ? 0 : col_;
        for (int c = from; c < cols_; ++c) row[static_cast<size_t>(c)] = kBlank;
        break;
      }
      default:
        return;  // SGR and the rest: no cursor change
    }
    pending_ = false;
  }

  int cols_;
  bool onlcr_;
  std::vector<std::vector<std::string>> rows_;
  int row_ = 0;
  int col_ = 0;
  bool pending_ = false;
};

}  // namespace nurv::shell::wuzo::term
