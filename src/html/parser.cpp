// Lexer and parser of the template language. A source is cut into pieces (text, {{ }}, {% %},
// {# #}), trimmed where a "-" asks for it, and parsed by recursive descent into a Template and
// the templates of its blocks.

#include <charconv>
#include <initializer_list>
#include <map>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "html/ast.hpp"

namespace tavo::html::detail {
namespace {

// How deep blocks, and expressions within one tag, may nest; far beyond any real page.
constexpr unsigned kMaxNesting = 64;

using ascii::isDigit;
using ascii::isSpace;

// A digit can continue a name but not start one, so "a2" is one name while "2a" is lexed as the
// integer 2 followed by the name a.
bool isNameStart(char c) noexcept { return ascii::isAlpha(c) || c == '_'; }
bool isNameByte(char c) noexcept { return isNameStart(c) || isDigit(c); }

// Counts line feeds only: "\r\n" adds one line and a lone "\r" adds none. The lexer, the trimming
// and the last-line computation share it, so their line numbers agree.
int countLines(std::string_view text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// One lexical unit inside {{ }} or {% %}. Keywords have no kind of their own: "if", "and" or
// "true" arrive as names, and the parser tells them apart by their text.
struct Token {
  enum class Kind : std::uint8_t { name, string, integer, lparen, rparen, dot, comma, pipe, equal, notEqual };
  Kind kind;
  // The line on which the token starts, also for a string that runs over several lines.
  int line;
  std::string text;  // name, string: its value; others: as written
  // Set for integers only; it stays 0 for the other kinds.
  std::int64_t number = 0;
};

// A stretch of the source: either plain text or one whole tag. `text` is filled only for text
// pieces and `tokens` only for outputs and statements; a comment keeps neither, just its place and
// its trim marks.
struct Piece {
  enum class Kind : std::uint8_t { text, output, statement, comment };
  Kind kind;
  // The line of the piece's first character. Trimming moves it forward when it removes leading
  // line breaks from a text piece.
  int line;
  std::string text;
  std::vector<Token> tokens;
  bool trimBefore = false;
  bool trimAfter = false;
};

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// Names a token in error messages. A string gets the word "string" in front, so that the literal
// "x" and the name x do not read the same.
std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::string: return "string " + quoted(token.text);
    default: return quoted(token.text);
  }
}

// Cuts the source into pieces in a single pass. `pos_` and `line_` advance together, so each byte
// that is skipped or consumed must have its line breaks counted exactly once, or later error lines
// drift. It holds only views: the source and its name must outlive it, while the pieces it returns
// own their text.
class Lexer {
 public:
  Lexer(std::string_view sourceName, std::string_view text) : sourceName_(sourceName), s_(text) {}

  Expected<std::vector<Piece>> run() {
    std::vector<Piece> pieces;
    while (pos_ < s_.size()) {
      // Equals `pos_` when a tag starts right here, and the source size when no further tag
      // follows. Two text pieces therefore never stand side by side, which the trimming relies on
      // when it looks only at direct neighbours.
      std::size_t open = findOpening(pos_);
      if (open > pos_) {
        std::string_view text = s_.substr(pos_, open - pos_);
        pieces.push_back(Piece{Piece::Kind::text, line_, std::string(text), {}});
        line_ += countLines(text);
      }
      if (open == s_.size()) break;
      Expected<Piece> piece = action(open);
      if (!piece) return piece.error();
      pieces.push_back(std::move(*piece));
    }
    return pieces;
  }

 private:
  Error failure(int line, std::string_view message) const {
    return makeError(fmt::format("{}:{}: {}", sourceName_, line, message));
  }

  // Returns the next "{" that is followed by "{", "%" or "#", or the source size if there is none.
  // A lone "{", as in CSS or JavaScript, stays text, and so does one that is the last byte.
  std::size_t findOpening(std::size_t from) const {
    for (std::size_t i = s_.find('{', from); i != std::string_view::npos; i = s_.find('{', i + 1)) {
      if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    }
    return s_.size();
  }

  // Lexes one tag that starts at `open` and leaves `pos_` just behind its closing delimiter.
  // `findOpening` has made sure that the byte after `open` exists.
  Expected<Piece> action(std::size_t open) {
    char kindByte = s_[open + 1];
    Piece piece{kindByte == '{'   ? Piece::Kind::output
                : kindByte == '%' ? Piece::Kind::statement
                                  : Piece::Kind::comment,
                line_,
                {},
                {}};
    std::size_t i = open + 2;
    if (i < s_.size() && s_[i] == '-') {
      piece.trimBefore = true;
      ++i;
    }
    if (piece.kind == Piece::Kind::comment) {
      std::size_t close = s_.find("#}", i);
      if (close == std::string_view::npos) return failure(piece.line, "unclosed comment");
      // The `close > i` test keeps one dash from counting twice: in "{#-#}" the dash was already
      // taken as the leading mark, so only the text before is trimmed, whereas "{#--#}" trims both
      // sides.
      piece.trimAfter = close > i && s_[close - 1] == '-';
      // A comment's content is not lexed, so its line breaks are counted in one go here. In the
      // other tags the white space loop and the string lexer count them as they pass.
      line_ += countLines(s_.substr(open, close + 2 - open));
      pos_ = close + 2;
      return piece;
    }
    std::string_view closing = piece.kind == Piece::Kind::output ? "}}" : "%}";
    // Takes tokens until the closing delimiter stands where a token would start. A "}}" inside a
    // quoted string is swallowed by the string token and so does not end the tag.
    for (;;) {
      while (i < s_.size() && isSpace(s_[i])) {
        line_ += s_[i] == '\n';
        ++i;
      }
      if (i == s_.size()) {
        return failure(piece.line, piece.kind == Piece::Kind::output ? "unclosed {{" : "unclosed {%");
      }
      std::string_view rest = s_.substr(i);
      if (rest.starts_with(closing)) {
        pos_ = i + 2;
        return piece;
      }
      // No token starts with "-", so a dash is accepted only directly before the closing
      // delimiter; in "{{ a - b }}" it is reported as an unexpected character.
      if (rest.size() > 2 && rest[0] == '-' && rest.substr(1).starts_with(closing)) {
        piece.trimAfter = true;
        pos_ = i + 3;
        return piece;
      }
      Expected<Token> token = lexToken(i);
      if (!token) return token.error();
      piece.tokens.push_back(std::move(*token));
    }
  }

  // Lexes the token at `i`, which must be in range and not white space, and moves `i` past it. On
  // failure `i` stays put, which does no harm because the first error ends the whole run.
  Expected<Token> lexToken(std::size_t& i) {
    char c = s_[i];
    Token token{Token::Kind::name, line_, {}};
    if (isNameStart(c)) {
      std::size_t j = i;
      while (j < s_.size() && isNameByte(s_[j])) ++j;
      token.text = std::string(s_.substr(i, j - i));
      i = j;
      return token;
    }
    if (isDigit(c)) {
      std::size_t j = i;
      while (j < s_.size() && isDigit(s_[j])) ++j;
      token.kind = Token::Kind::integer;
      token.text = std::string(s_.substr(i, j - i));
      auto [end, ec] = std::from_chars(s_.data() + i, s_.data() + j, token.number);
      // The largest integer accepted is 9223372036854775807; one more makes from_chars report a
      // range error. There is no sign to handle, since only digits reach this point.
      if (ec != std::errc() || end != s_.data() + j) return failure(line_, "integer " + token.text + " is too large");
      i = j;
      return token;
    }
    if (c == '"' || c == '\'') {
      token.kind = Token::Kind::string;
      std::size_t j = i + 1;
      for (;;) {
        // Reports the line where the string opened, not the end of the source where the missing
        // quote is noticed.
        if (j >= s_.size()) return failure(token.line, "unterminated string");
        char d = s_[j];
        if (d == c) break;
        if (d == '\\') {
          if (j + 1 >= s_.size()) return failure(token.line, "unterminated string");
          char e = s_[j + 1];
          // The token stores the decoded value, so the source characters a\"b become a"b. An
          // escape outside this short list is an error instead of being kept as written.
          switch (e) {
            case '\\':
            case '"':
            case '\'': token.text.push_back(e); break;
            case 'n': token.text.push_back('\n'); break;
            case 't': token.text.push_back('\t'); break;
            default: return failure(line_, fmt::format("unknown escape \\{} in a string", e));
          }
          j += 2;
          continue;
        }
        // A string may span lines; counting its line breaks here keeps the tokens after it on
        // their right lines.
        line_ += d == '\n';
        token.text.push_back(d);
        ++j;
      }
      i = j + 1;
      return token;
    }
    std::string_view rest = s_.substr(i);
    // Fills the token and moves `i` through references to the enclosing function's variables, so
    // each case below only needs a kind and a width.
    auto single = [&](Token::Kind kind, std::size_t width) {
      token.kind = kind;
      token.text = std::string(rest.substr(0, width));
      i += width;
      return token;
    };
    switch (c) {
      case '(': return single(Token::Kind::lparen, 1);
      case ')': return single(Token::Kind::rparen, 1);
      case '.': return single(Token::Kind::dot, 1);
      case ',': return single(Token::Kind::comma, 1);
      case '|': return single(Token::Kind::pipe, 1);
      // A single "=" or "!" is no token: it leaves the switch and ends in the error below.
      case '=':
        if (rest.starts_with("==")) return single(Token::Kind::equal, 2);
        break;
      case '!':
        if (rest.starts_with("!=")) return single(Token::Kind::notEqual, 2);
        break;
      default: break;
    }
    // Converted to unsigned first, so that bytes from 0x80 up compare and print as positive
    // numbers: 0xC3 is reported as "unexpected byte 0xc3", not pasted raw into the message.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7F) return failure(line_, fmt::format("unexpected character '{}'", c));
    return failure(line_, fmt::format("unexpected byte 0x{:02x}", byte));
  }

  std::string_view sourceName_;
  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// "-" next to a delimiter eats the white space on that side, across line breaks.
void applyTrimming(std::vector<Piece>& pieces) {
  // Only a directly neighbouring text piece is trimmed, never one beyond another tag. Text between
  // two trimming tags is cut at the front first and at the back on the next round. A piece may end
  // up empty but is not removed here; the parser drops it.
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    Piece& piece = pieces[k];
    if (piece.kind == Piece::Kind::text) continue;
    if (piece.trimBefore && k > 0 && pieces[k - 1].kind == Piece::Kind::text) {
      std::string& text = pieces[k - 1].text;
      std::size_t end = text.size();
      while (end > 0 && isSpace(text[end - 1])) --end;
      text.resize(end);
    }
    if (piece.trimAfter && k + 1 < pieces.size() && pieces[k + 1].kind == Piece::Kind::text) {
      Piece& next = pieces[k + 1];
      std::size_t start = 0;
      while (start < next.text.size() && isSpace(next.text[start])) ++start;
      // The lines cut from the front are added to the piece's line, so it still names the line of
      // the first character kept. This must happen before the erase, which destroys the text being
      // counted.
      next.line += countLines(std::string_view(next.text).substr(0, start));
      next.text.erase(0, start);
    }
  }
}

// Walks the pieces once, with `next_` as the shared cursor of all recursive calls: a statement
// consumes its nested bodies and its closing tag before control returns to the body around it.
// Blocks are collected on the side in `blocks_`. The first error abandons the parse, so half-built
// state is never handed out. An instance serves one `run`.
class Parser {
 public:
  Parser(std::string name, std::string sourceName, std::vector<Piece> pieces, int lastLine)
      : name_(std::move(name)), sourceName_(std::move(sourceName)), pieces_(std::move(pieces)), lastLine_(lastLine) {}

  Expected<ParsedSource> run() {
    auto main = std::make_shared<Template>();
    main->name = name_;
    main->sourceName = sourceName_;
    Stop stop;
    // With no terminators, the outermost body ends only at the end of the source; a stray "endif"
    // reaches `statement` and is reported there.
    Expected<Body> body = parseBody(*main, {}, stop);
    if (!body) return body.error();
    main->body = std::move(*body);
    main->endLine = lastLine_;
    ParsedSource parsed;
    parsed.main = std::move(main);
    for (auto& block : blocks_) parsed.blocks.push_back(std::move(block));
    return parsed;
  }

 private:
  // The statement that ended a body, or none at the end of the source.
  struct Stop {
    std::string keyword;
    // Points into `pieces_`; null means that the source ended before a terminator came, which
    // callers turn into their "unclosed" error.
    const Piece* piece = nullptr;
  };

  Error failure(int line, std::string_view message) const {
    return makeError(fmt::format("{}:{}: {}", sourceName_, line, message));
  }

  // Guards the recursion and leaves the work to `parseBodyNested`. The outermost body takes the
  // first of the 64 levels, so 63 statements can nest inside each other. An "else" part starts
  // after the first body has returned and so adds no level of its own.
  Expected<Body> parseBody(Template& owner, std::initializer_list<std::string_view> terminators, Stop& stop) {
    // Blocks nest by recursion too.
    if (bodyDepth_ >= kMaxNesting)
      return failure(next_ < pieces_.size() ? pieces_[next_].line : lastLine_, "blocks nested too deeply");
    ++bodyDepth_;
    // The result is held until the depth is lowered again, so success and failure both restore the
    // count.
    Expected<Body> body = parseBodyNested(owner, terminators, stop);
    --bodyDepth_;
    return body;
  }

  Expected<Body> parseBodyNested(Template& owner, std::initializer_list<std::string_view> terminators, Stop& stop) {
    Body body;
    while (next_ < pieces_.size()) {
      // The cursor moves on before the piece is handled, so a nested statement starts reading
      // right behind its opening tag, and a terminator is already consumed when the body returns.
      const Piece& piece = pieces_[next_++];
      switch (piece.kind) {
        case Piece::Kind::comment: break;
        case Piece::Kind::text:
          if (!piece.text.empty()) body.push_back(Node{TextNode{piece.text, piece.line}});
          break;
        case Piece::Kind::output: {
          if (piece.tokens.empty()) return failure(piece.line, "empty {{ }}");
          Expected<ExprPtr> expr = parseWholeExpression(piece, 0);
          if (!expr) return expr.error();
          // Slots are numbered per owning template: an output inside an "if" or "for" takes the
          // next number of the template around it, while one inside a block counts in the block's
          // own template.
          body.push_back(Node{OutputNode{std::move(*expr), piece.line, owner.outputSlots++}});
          break;
        }
        case Piece::Kind::statement: {
          if (piece.tokens.empty() || piece.tokens[0].kind != Token::Kind::name) {
            return failure(piece.line, "expected a statement after {%");
          }
          const std::string& keyword = piece.tokens[0].text;
          // Terminators are tested before statements, so "else" belongs to the innermost open "if"
          // or "for". A closing keyword that the current body does not expect falls through to
          // `statement` and fails there, as "endfor" does directly inside an "if".
          for (std::string_view terminator : terminators) {
            if (keyword == terminator) {
              stop = Stop{keyword, &piece};
              return body;
            }
          }
          Expected<void> parsed = statement(owner, piece, body);
          if (!parsed) return parsed.error();
          break;
        }
      }
    }
    stop = Stop{};
    return body;
  }

  // Handles the statement that `piece` opens and appends its node to `body`. For "if", "for" and
  // "block" this recurses into `parseBody` and moves the cursor past the closing tag.
  Expected<void> statement(Template& owner, const Piece& piece, Body& body) {
    const std::string& keyword = piece.tokens[0].text;
    if (keyword == "if") return ifStatement(owner, piece, body);
    if (keyword == "for") return forStatement(owner, piece, body);
    if (keyword == "block") return blockStatement(owner, piece, body);
    if (keyword == "include") {
      // The name must be a string literal, not an expression, so it is known once parsing is done.
      // Only the name is recorded here; the included template is not looked up.
      if (piece.tokens.size() < 2 || piece.tokens[1].kind != Token::Kind::string) {
        return failure(piece.line, "include needs a template name in quotes");
      }
      Expected<void> done = expectEnd(piece, 2);
      if (!done) return done;
      body.push_back(Node{CallNode{piece.tokens[1].text, piece.line, owner.callSlots++}});
      return {};
    }
    if (keyword == "elif" || keyword == "else" || keyword == "endif" || keyword == "endfor" || keyword == "endblock") {
      return failure(piece.line, "unexpected " + keyword);
    }
    return failure(piece.line, "unknown statement " + quoted(keyword));
  }

  // What follows an "else" up to `closing`, which must come and end its tag; `keyword` ("if",
  // "for") names the statement that is otherwise left unclosed.
  Expected<Body> elsePart(Template& owner, const Piece& opening, std::string_view closing, std::string_view keyword) {
    Stop stop;
    Expected<Body> otherwise = parseBody(owner, {closing}, stop);
    if (!otherwise) return otherwise.error();
    if (!stop.piece) return failure(opening.line, fmt::format("unclosed {}", keyword));
    Expected<void> done = expectEnd(*stop.piece, 1);
    if (!done) return done.error();
    return otherwise;
  }

  // Each round parses one condition and its branch. For "if a", "elif b", "else" the node gets the
  // branches a and b in source order, and the rest goes to `otherwise`.
  Expected<void> ifStatement(Template& owner, const Piece& opening, Body& body) {
    IfNode node;
    node.line = opening.line;
    const Piece* clause = &opening;
    for (;;) {
      Expected<ExprPtr> condition = parseWholeExpression(*clause, 1);
      if (!condition) return condition.error();
      Stop stop;
      Expected<Body> branch = parseBody(owner, {"elif", "else", "endif"}, stop);
      if (!branch) return branch.error();
      node.branches.push_back(Branch{std::move(*condition), std::move(*branch)});
      if (!stop.piece) return failure(opening.line, "unclosed if");
      if (stop.keyword == "elif") {
        clause = stop.piece;
        continue;
      }
      // Reached for "else" and "endif", neither of which may carry further tokens; the tokens
      // after "elif" were left for the next round, which parses them as its condition.
      Expected<void> done = expectEnd(*stop.piece, 1);
      if (!done) return done;
      if (stop.keyword == "else") {
        // From here only "endif" closes the statement, so a second "else" or an "elif" after
        // "else" is rejected as unexpected.
        Expected<Body> otherwise = elsePart(owner, opening, "endif", "if");
        if (!otherwise) return otherwise.error();
        node.otherwise = std::move(*otherwise);
      }
      break;
    }
    body.push_back(Node{std::move(node)});
    return {};
  }

  Expected<void> forStatement(Template& owner, const Piece& opening, Body& body) {
    const auto& tokens = opening.tokens;
    // Four tokens are the minimum: "for", the variable, "in" and at least one token of the list
    // expression, which starts at index 3.
    if (tokens.size() < 4 || tokens[1].kind != Token::Kind::name || tokens[2].kind != Token::Kind::name ||
        tokens[2].text != "in") {
      return failure(opening.line, "expected {% for name in expression %}");
    }
    if (isReserved(tokens[1].text))
      return failure(opening.line, quoted(tokens[1].text) + " cannot name a loop variable");
    ForNode node;
    node.line = opening.line;
    node.variable = tokens[1].text;
    Expected<ExprPtr> list = parseWholeExpression(opening, 3);
    if (!list) return list.error();
    node.list = std::move(*list);
    Stop stop;
    Expected<Body> loopBody = parseBody(owner, {"else", "endfor"}, stop);
    if (!loopBody) return loopBody.error();
    node.body = std::move(*loopBody);
    if (!stop.piece) return failure(opening.line, "unclosed for");
    Expected<void> done = expectEnd(*stop.piece, 1);
    if (!done) return done;
    if (stop.keyword == "else") {
      Expected<Body> otherwise = elsePart(owner, opening, "endfor", "for");
      if (!otherwise) return otherwise.error();
      node.otherwise = std::move(*otherwise);
    }
    body.push_back(Node{std::move(node)});
    return {};
  }

  // Turns the block into a template of its own and leaves a call to it, by name, in the
  // surrounding body.
  Expected<void> blockStatement(Template& owner, const Piece& opening, Body& body) {
    const auto& tokens = opening.tokens;
    if (tokens.size() < 2 || tokens[1].kind != Token::Kind::name) return failure(opening.line, "block needs a name");
    Expected<void> done = expectEnd(opening, 2);
    if (!done) return done;
    const std::string& name = tokens[1].text;
    // Names are unique across the whole source, whatever the nesting. The name is entered before
    // the body is parsed, so a block that contains another of the same name is refused too.
    if (auto [where, fresh] = blockLines_.emplace(name, opening.line); !fresh) {
      return failure(opening.line, fmt::format("block {} is already defined at line {}", quoted(name), where->second));
    }
    auto block = std::make_shared<Template>();
    block->name = name;
    block->sourceName = sourceName_;
    // Reserve its place so blocks come out in the order they open, outer before inner.
    std::size_t index = blocks_.size();
    // The place stays null until the body is parsed. It is kept as an index because nested blocks
    // append to the vector and may move its elements, which would invalidate a reference.
    blocks_.emplace_back();
    Stop stop;
    Expected<Body> blockBody = parseBody(*block, {"endblock"}, stop);
    if (!blockBody) return blockBody.error();
    if (!stop.piece) return failure(opening.line, "unclosed block " + quoted(name));
    const auto& closing = stop.piece->tokens;
    // The name after "endblock" is optional; if given, it must match the block being closed, which
    // catches crossed blocks.
    if (closing.size() >= 2) {
      if (closing[1].kind != Token::Kind::name || closing[1].text != name) {
        return failure(stop.piece->line,
                       fmt::format("endblock {} closes block {}", describe(closing[1]), quoted(name)));
      }
      done = expectEnd(*stop.piece, 2);
      if (!done) return done;
    }
    block->body = std::move(*blockBody);
    block->endLine = stop.piece->line;
    blocks_[index] = std::move(block);
    // The call takes a slot in `owner`, whereas outputs and calls inside the block took theirs in
    // `block`.
    body.push_back(Node{CallNode{name, opening.line, owner.callSlots++}});
    return {};
  }

  // `used` is how many leading tokens the caller has consumed; a token beyond them is an error
  // reported at its own line.
  Expected<void> expectEnd(const Piece& piece, std::size_t used) const {
    if (piece.tokens.size() > used) {
      return failure(piece.tokens[used].line, "unexpected " + describe(piece.tokens[used]));
    }
    return {};
  }

  // These words can name neither a variable nor a loop variable. They remain usable as field
  // names, because `postfix` accepts any name after a dot.
  static bool isReserved(std::string_view word) {
    return word == "and" || word == "or" || word == "not" || word == "true" || word == "false" || word == "in" ||
           word == "loop";
  }

  // Expressions, lowest precedence first: or, and, not, == and !=, filters, field access.
  class Expression {
   public:
    Expression(const Parser& parser, const Piece& piece, std::size_t at)
        : parser_(parser), tokens_(piece.tokens), i_(at), line_(piece.line) {}

    // Parses one expression and insists that it uses up the tag's tokens, so the leftover b in "{{
    // a b }}" is an error.
    Expected<ExprPtr> whole() {
      Expected<ExprPtr> expr = disjunction();
      if (!expr) return expr;
      if (i_ < tokens_.size()) return parser_.failure(tokens_[i_].line, "unexpected " + describe(tokens_[i_]));
      return expr;
    }

   private:
    bool atWord(std::string_view word) const {
      return i_ < tokens_.size() && tokens_[i_].kind == Token::Kind::name && tokens_[i_].text == word;
    }
    bool at(Token::Kind kind) const { return i_ < tokens_.size() && tokens_[i_].kind == kind; }
    // The line for an error at the cursor. Past the last token it falls back to that token's line,
    // and for a tag without tokens to the tag's own.
    int line() const {
      return i_ < tokens_.size() ? tokens_[i_].line : (tokens_.empty() ? line_ : tokens_.back().line);
    }

    ExprPtr make(Expr::Kind kind, int line, std::vector<ExprPtr> operands = {}) {
      auto e = std::make_unique<Expr>();
      e->kind = kind;
      e->line = line;
      e->operands = std::move(operands);
      return e;
    }

    // Parses a chain of one operator with operands of the next higher precedence, grouping to the
    // left: "a or b or c" becomes (a or b) or c.
    Expected<ExprPtr> binary(Expr::Kind kind, std::string_view word, Expected<ExprPtr> (Expression::*operand)()) {
      Expected<ExprPtr> left = (this->*operand)();
      if (!left) return left;
      ExprPtr result = std::move(*left);
      while (atWord(word)) {
        int opLine = line();
        ++i_;
        Expected<ExprPtr> right = (this->*operand)();
        if (!right) return right;
        std::vector<ExprPtr> operands;
        operands.push_back(std::move(result));
        operands.push_back(std::move(*right));
        result = make(kind, opLine, std::move(operands));
      }
      return result;
    }

    // Parentheses, arguments and "not" nest by recursion: bounded, so that no template can take
    // the parser's stack, or the analysis's and renderer's after it.
    Expected<ExprPtr> disjunction() {
      if (depth_ >= kMaxNesting) return parser_.failure(line(), "expression nested too deeply");
      ++depth_;
      Expected<ExprPtr> result = binary(Expr::Kind::disjunction, "or", &Expression::conjunction);
      --depth_;
      return result;
    }
    Expected<ExprPtr> conjunction() { return binary(Expr::Kind::conjunction, "and", &Expression::negation); }

    // Binds looser than comparison: "not a == b" means not (a == b). It recurses into itself for
    // "not not a", so it counts against the same depth limit as `disjunction`.
    Expected<ExprPtr> negation() {
      if (!atWord("not")) return comparison();
      int opLine = line();
      ++i_;
      if (depth_ >= kMaxNesting) return parser_.failure(opLine, "expression nested too deeply");
      ++depth_;
      Expected<ExprPtr> operand = negation();
      --depth_;
      if (!operand) return operand;
      std::vector<ExprPtr> operands;
      operands.push_back(std::move(*operand));
      return make(Expr::Kind::negation, opLine, std::move(operands));
    }

    // Both sides are filter expressions, so "a | length == 3" compares the length with 3, and a
    // "not" on the right side needs parentheses.
    Expected<ExprPtr> comparison() {
      Expected<ExprPtr> left = filtered();
      if (!left) return left;
      if (!at(Token::Kind::equal) && !at(Token::Kind::notEqual)) return left;
      Expr::Kind kind = at(Token::Kind::equal) ? Expr::Kind::equal : Expr::Kind::notEqual;
      int opLine = line();
      ++i_;
      Expected<ExprPtr> right = filtered();
      if (!right) return right;
      std::vector<ExprPtr> operands;
      operands.push_back(std::move(*left));
      operands.push_back(std::move(*right));
      if (at(Token::Kind::equal) || at(Token::Kind::notEqual)) {
        return parser_.failure(line(), "comparisons do not chain; use parentheses");
      }
      return make(kind, opLine, std::move(operands));
    }

    // Filters apply from left to right, each wrapping the result so far as its first operand.
    // "length" takes no parentheses; "date" requires exactly one argument, which becomes its
    // second operand.
    Expected<ExprPtr> filtered() {
      Expected<ExprPtr> operand = postfix();
      if (!operand) return operand;
      ExprPtr result = std::move(*operand);
      while (at(Token::Kind::pipe)) {
        ++i_;
        if (!at(Token::Kind::name)) return parser_.failure(line(), "expected a filter name after |");
        const Token& filter = tokens_[i_++];
        std::vector<ExprPtr> operands;
        operands.push_back(std::move(result));
        if (filter.text == "length") {
          result = make(Expr::Kind::length, filter.line, std::move(operands));
        } else if (filter.text == "date") {
          if (!at(Token::Kind::lparen)) return parser_.failure(line(), "date needs a format: date(\"%Y-%m-%d\")");
          ++i_;
          Expected<ExprPtr> format = disjunction();
          if (!format) return format;
          if (!at(Token::Kind::rparen)) return parser_.failure(line(), "expected \")\"");
          ++i_;
          operands.push_back(std::move(*format));
          result = make(Expr::Kind::date, filter.line, std::move(operands));
        } else {
          return parser_.failure(filter.line, "unknown filter " + quoted(filter.text));
        }
      }
      return result;
    }

    // Dots group to the left: "a.b.c" is field c of field b of a. The loop attributes are
    // recognised before this and yield nodes without operands.
    Expected<ExprPtr> postfix() {
      if (atWord("loop") && i_ + 2 < tokens_.size() && tokens_[i_ + 1].kind == Token::Kind::dot) {
        const Token& attribute = tokens_[i_ + 2];
        // The literal kind serves as the marker for "no such attribute", as it is never a valid
        // result here. The token kind is checked too, because a string token with the text "index"
        // would match by text alone.
        Expr::Kind kind = attribute.text == "index"   ? Expr::Kind::loopIndex
                          : attribute.text == "first" ? Expr::Kind::loopFirst
                          : attribute.text == "last"  ? Expr::Kind::loopLast
                                                      : Expr::Kind::literal;
        if (attribute.kind != Token::Kind::name || kind == Expr::Kind::literal) {
          return parser_.failure(attribute.line, "loop has index, first and last, not " + describe(attribute));
        }
        int attrLine = attribute.line;
        i_ += 3;
        return make(kind, attrLine);
      }
      Expected<ExprPtr> primaryExpr = primary();
      if (!primaryExpr) return primaryExpr;
      ExprPtr result = std::move(*primaryExpr);
      while (at(Token::Kind::dot)) {
        ++i_;
        if (!at(Token::Kind::name)) return parser_.failure(line(), "expected a field name after \".\"");
        const Token& field = tokens_[i_++];
        std::vector<ExprPtr> operands;
        operands.push_back(std::move(result));
        Expr::Kind kind = Expr::Kind::field;
        // A parenthesis after the name makes it a method call: operand 0 is the receiver and the
        // arguments follow in order. Empty parentheses are accepted, but a trailing comma is not,
        // since an argument must follow each comma.
        if (at(Token::Kind::lparen)) {
          kind = Expr::Kind::method;
          ++i_;
          if (!at(Token::Kind::rparen)) {
            for (;;) {
              Expected<ExprPtr> argument = disjunction();
              if (!argument) return argument;
              operands.push_back(std::move(*argument));
              if (!at(Token::Kind::comma)) break;
              ++i_;
            }
          }
          if (!at(Token::Kind::rparen)) return parser_.failure(line(), "expected \")\" after the arguments");
          ++i_;
        }
        result = make(kind, field.line, std::move(operands));
        result->name = field.text;
      }
      return result;
    }

    Expected<ExprPtr> primary() {
      if (i_ >= tokens_.size()) return parser_.failure(line(), "expected an expression");
      const Token& token = tokens_[i_];
      switch (token.kind) {
        case Token::Kind::string: {
          ++i_;
          ExprPtr e = make(Expr::Kind::literal, token.line);
          e->literal = Value(token.text);
          return e;
        }
        case Token::Kind::integer: {
          ++i_;
          ExprPtr e = make(Expr::Kind::literal, token.line);
          e->literal = Value(token.number);
          return e;
        }
        case Token::Kind::lparen: {
          ++i_;
          Expected<ExprPtr> inner = disjunction();
          if (!inner) return inner;
          if (!at(Token::Kind::rparen)) return parser_.failure(line(), "expected \")\"");
          ++i_;
          return inner;
        }
        case Token::Kind::name: {
          if (token.text == "true" || token.text == "false") {
            ++i_;
            ExprPtr e = make(Expr::Kind::literal, token.line);
            e->literal = Value(token.text == "true");
            return e;
          }
          // A reserved word cannot start an operand, so a bare "loop" or a misplaced "and" ends in
          // the "unexpected" error below.
          if (isReserved(token.text)) break;
          ++i_;
          ExprPtr e = make(Expr::Kind::name, token.line);
          e->name = token.text;
          return e;
        }
        default: break;
      }
      return parser_.failure(token.line, "unexpected " + describe(token));
    }

    const Parser& parser_;
    const std::vector<Token>& tokens_;
    std::size_t i_;
    int line_;
    unsigned depth_ = 0;
  };

  // Parses the tokens of `piece` from index `at` to the end: 0 for an output, 1 after "if" or
  // "elif", 3 after "for name in".
  Expected<ExprPtr> parseWholeExpression(const Piece& piece, std::size_t at) const {
    return Expression(*this, piece, at).whole();
  }

  std::string name_;
  std::string sourceName_;
  // Must not change after construction: `Stop` and `Expression` keep pointers and references into
  // it while the parse runs.
  std::vector<Piece> pieces_;
  int lastLine_;
  std::size_t next_ = 0;
  unsigned bodyDepth_ = 0;
  std::vector<std::shared_ptr<Template>> blocks_;
  std::map<std::string, int, std::less<>> blockLines_;
};

}  // namespace

// True when the body holds nothing but white space text, or nothing at all. Comments leave no
// node, so a template made only of comments counts as blank, while an output, a call or a
// statement makes it non-blank whatever it would produce.
bool Template::blank() const {
  for (const Node& node : body) {
    const auto* text = std::get_if<TextNode>(&node.content);
    if (!text) return false;
    for (char c : text->text) {
      if (!isSpace(c)) return false;
    }
  }
  return true;
}

Expected<ParsedSource> parseSource(std::string name, std::string sourceName, std::string_view text) {
  Expected<std::vector<Piece>> pieces = Lexer(sourceName, text).run();
  if (!pieces) return pieces.error();
  // Must run between lexing and parsing, because the parser copies the text into its nodes and
  // ignores the trim marks.
  applyTrimming(*pieces);
  std::string_view content = text;
  if (content.ends_with('\n')) content.remove_suffix(1);
  int lastLine = 1 + countLines(content);
  return Parser(std::move(name), std::move(sourceName), std::move(*pieces), lastLine).run();
}

}  // namespace tavo::html::detail
