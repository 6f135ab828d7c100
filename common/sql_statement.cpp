/*
 * Collects a statement clause by clause and turns it into SQL text only when a connection is at
 * hand, because escaping depends on that connection's character set. Add appends to two flat
 * stores and notes where the clause ends in each; Render walks those ends, pairing placeholders
 * with values in order.
 */
#include "sql_statement.h"

#include <string.h>

SqlStatement &SqlStatement::Add(const char *format, std::initializer_list<SqlArg> args) {
  formats_ += format;
  args_.insert(args_.end(), args.begin(), args.end());
  pieces_.push_back(Piece{formats_.size(), args_.size()});
  return *this;
}

bool SqlStatement::Render(MYSQL *conn, std::string *out) const {
  out->clear();
  out->reserve(formats_.size() * 2);
  const char *f = formats_.data();
  size_t i = 0, next = 0;
  for (const Piece &piece : pieces_) {
    while (i < piece.format_end) {
      const char *pct = static_cast<const char *>(memchr(f + i, '%', piece.format_end - i));
      size_t stop = pct ? static_cast<size_t>(pct - f) : piece.format_end;
      out->append(f + i, stop - i);
      i = stop;
      if (i == piece.format_end) break;
      // Each directive lies wholly inside its own clause.
      size_t left = piece.format_end - i;
      auto is = [&](const char *d) {
        size_t n = strlen(d);
        return left >= n && memcmp(f + i, d, n) == 0;
      };
      if (is("%%")) {
        out->push_back('%');
        i += 2;
        continue;
      }
      bool text = is("%s");
      bool lu = is("%lu");
      if (!text && !lu && !is("%d")) return false;
      // Bounded by this clause's own values, so a missing one fails here instead of taking the
      // next clause's.
      if (next >= piece.args_end) return false;
      const SqlArg &arg = args_[next++];
      if (arg.IsText() != text) return false;
      if (text) {
        // Escaped straight into the statement.
        const std::string &v = arg.Text();
        size_t at = out->size();
        // Escaping can double each byte and adds a terminating zero: "O'Neil" gets 13 bytes, fills
        // 7, and the rest is cut off below.
        out->resize(at + v.size() * 2 + 1);
        unsigned long n = mysql_real_escape_string(conn, &(*out)[at], v.data(),
                                                   static_cast<unsigned long>(v.size()));
        if (n == static_cast<unsigned long>(-1)) return false;
        out->resize(at + n);
        i += 2;
      } else {
        out->append(arg.Text());
        i += lu ? 3 : 2;
      }
    }
    // Values left over in a clause fail too; `out` then holds a partial statement that must not be
    // sent.
    if (next != piece.args_end) return false;
  }
  return true;
}

bool SqlStatement::HasSecret() const {
  for (const SqlArg &arg : args_)
    if (arg.IsSecret()) return true;
  return false;
}
