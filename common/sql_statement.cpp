#include "sql_statement.h"

SqlStatement &SqlStatement::Add(const char *format, std::initializer_list<SqlArg> args) {
  pieces_.push_back(Piece{format, std::vector<SqlArg>(args)});
  return *this;
}

bool SqlStatement::Render(MYSQL *conn, std::string *out) const {
  out->clear();
  std::string escaped;
  for (const Piece &piece : pieces_) {
    size_t next = 0;
    const std::string &f = piece.format;
    for (size_t i = 0; i < f.size(); i++) {
      if (f[i] != '%') {
        out->push_back(f[i]);
        continue;
      }
      if (f.compare(i, 2, "%%") == 0) {
        out->push_back('%');
        i += 1;
        continue;
      }
      bool text = f.compare(i, 2, "%s") == 0;
      bool number = f.compare(i, 3, "%lu") == 0 || f.compare(i, 2, "%d") == 0;
      if (!text && !number) return false;
      if (next >= piece.args.size()) return false;
      const SqlArg &arg = piece.args[next++];
      if (arg.IsText() != text) return false;
      if (text) {
        const std::string &v = arg.Text();
        escaped.resize(v.size() * 2 + 1);
        unsigned long n = mysql_real_escape_string(conn, &escaped[0], v.data(),
                                                   static_cast<unsigned long>(v.size()));
        if (n == static_cast<unsigned long>(-1)) return false;
        out->append(escaped.data(), n);
        i += 1;
      } else {
        out->append(arg.Text());
        i += f.compare(i, 3, "%lu") == 0 ? 2 : 1;
      }
    }
    if (next != piece.args.size()) return false;
  }
  return true;
}

bool SqlStatement::HasSecret() const {
  for (const Piece &piece : pieces_)
    for (const SqlArg &arg : piece.args)
      if (arg.IsSecret()) return true;
  return false;
}
