// SQL statements with placeholders: the values are escaped on the live
// connection just before the statement is sent, so no caller joins escaped
// texts into a statement by hand. Used by the AP programs and netorchd.
#ifndef GW_SQL_STATEMENT_H
#define GW_SQL_STATEMENT_H

#include <mysql.h>

#include <initializer_list>
#include <string>
#include <vector>

// A statement whose text values are escaped on the live connection just
// before it is sent. The format knows "%s" (a text value, escaped; the quotes
// around it belong to the format), "%lu" (unsigned number), "%d" (signed
// number) and "%%". A statement has no length limit.
class SqlArg {
 public:
  SqlArg(const char *text) : kind_(kText), text_(text ? text : "") {}
  SqlArg(const std::string &text) : kind_(kText), text_(text) {}
  SqlArg(unsigned long n) : kind_(kNumber), text_(std::to_string(n)) {}
  SqlArg(unsigned int n) : kind_(kNumber), text_(std::to_string(n)) {}
  SqlArg(int n) : kind_(kNumber), text_(std::to_string(n)) {}
  // A text value that must never reach a log (a WLAN key). The server's
  // error text can quote the values of a rejected statement, so the error
  // line of a statement that carries one shows no quoted text.
  static SqlArg Secret(const char *text) {
    SqlArg a(text);
    a.secret_ = true;
    return a;
  }
  bool IsText() const { return kind_ == kText; }
  bool IsSecret() const { return secret_; }
  const std::string &Text() const { return text_; }

 private:
  enum Kind { kText, kNumber } kind_;
  std::string text_;
  bool secret_ = false;
};

class SqlStatement {
 public:
  SqlStatement() = default;
  SqlStatement(const char *format, std::initializer_list<SqlArg> args = {}) { Add(format, args); }
  // Appends one clause: its format and the values for its placeholders.
  SqlStatement &Add(const char *format, std::initializer_list<SqlArg> args = {});
  // The statement text with every text value escaped for `conn`.
  // Returns false when a placeholder has no value or a value no placeholder.
  bool Render(MYSQL *conn, std::string *out) const;
  bool HasSecret() const;

 private:
  // A clause ends where its format and its values end in the two flat
  // stores: a statement of a hundred clauses makes a handful of
  // allocations, not three per clause.
  struct Piece {
    size_t format_end;
    size_t args_end;
  };
  std::string formats_;
  std::vector<SqlArg> args_;
  std::vector<Piece> pieces_;
};

#endif
