// JSON text as the tools read it (site configuration, scenarios): the
// reader's own settings, with nesting limited to kMaxJsonDepth levels. The
// JSON library throws when a text is nested past its limit; here that
// becomes a refusal like any other bad text, so a tool says one line and
// exits instead of ending on an uncaught exception.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <json/reader.h>
#include <json/value.h>

namespace q816tools {

// No file these tools read needs more than a handful of levels.
constexpr int kMaxJsonDepth = 64;

struct JsonParse {
  bool ok = false;
  bool tooDeep = false;  // refused for its depth; `errors` then says so
  std::string errors;    // the reader's messages when not ok
};

// The text of a depth refusal, for the tools' one-line messages.
inline std::string tooDeepText() {
  return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// A reader with the given settings and the nesting limit, made once for
// many texts: building one costs as much as reading a short text. Each
// reading starts afresh and leaves nothing of its text behind, but keeps its
// state in the reader while it runs: one thread at a time.
class JsonTextReader {
 public:
  explicit JsonTextReader(Json::CharReaderBuilder builder) {
    builder["stackLimit"] = kMaxJsonDepth;
    reader_.reset(builder.newCharReader());
  }

  JsonParse parse(const std::string& text, Json::Value& root) {
    JsonParse result;
    try {
      result.ok = reader_->parse(text.data(), text.data() + text.size(), &root, &result.errors);
    } catch (const Json::Exception&) {
      // The one exception the reader raises while parsing: its depth limit.
      result.ok = false;
      result.tooDeep = true;
      result.errors = tooDeepText();
    }
    forget();
    return result;
  }

 private:
  // The reader keeps what a reading left (its error messages, a pointer
  // into the document read) until the next one: a reading of "[]" (JSON in
  // every mode) leaves it holding nothing of the text once it is read.
  void forget() {
    static const char kNothing[] = "[]";
    Json::Value nothing;
    reader_->parse(kNothing, kNothing + 2, &nothing, nullptr);
  }

  std::unique_ptr<Json::CharReader> reader_;
};

inline JsonParse parseJsonText(Json::CharReaderBuilder builder, const std::string& text,
                               Json::Value& root) {
  return JsonTextReader(std::move(builder)).parse(text, root);
}

}  // namespace q816tools
