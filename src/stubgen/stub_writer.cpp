#include "stubgen/stub_writer.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "python_stubs/registry.hpp"
#include "python_stubs/supplement.hpp"
#include "python_stubs/type_text.hpp"
#include "stubgen/descriptions.hpp"
#include "stubgen/module_surface.hpp"

namespace solvane::stubgen {
namespace {

using stubs::AttributeDescription;
using stubs::ClassRecord;
using stubs::MethodDescription;
using stubs::MethodKind;
using stubs::MethodRecord;
using stubs::ParameterDescription;
using stubs::ParameterForm;

// How the prose of an awaitable declared None names what awaiting it gives.
constexpr std::string_view kEmptyTupleResult = "gives the empty tuple";

constexpr std::string_view kHeader =
    "# Type stubs of the brevanto_solvane extension module, written at build time from the\n"
    "# module's interface records by solvane_stubgen. Do not edit: change the records instead.\n";

// Records of a list in the order they were registered (the lists hold the newest first).
template <class Record>
std::vector<const Record*> in_registration_order(stubs::RecordList<Record> list) {
  std::vector<const Record*> out;
  for (const Record& r : list) out.push_back(&r);
  std::reverse(out.begin(), out.end());
  return out;
}

struct Signature {
  std::string_view name;
  std::string_view receiver;  // "self", "cls" or empty
  std::span<const ParameterDescription> parameters;
  std::string returns;
  bool is_async = false;
  std::vector<std::string_view> decorators;
  std::optional<std::string_view> description;  // written as the body's docstring
};

class StubWriter {
 public:
  std::string write() {
    write_exceptions();
    write_enumerations();
    write_functions();
    for (const ClassRecord* record : in_registration_order(stubs::class_records())) write_class(*record);
    note_unused_descriptions();
    return assemble();
  }

 private:
  std::set<std::string> imports_{"typing"};  // decorators and aliases use it
  std::string body_;

 public:
  // Classes and callables the stub describes without prose ("Class.method", "Class" or
  // "function"), and descriptions that describe nothing the stub holds.
  std::vector<std::string> undescribed;
  std::vector<std::string> unused_descriptions;
  // Awaitables declared as giving None whose prose does not say what they really finish with.
  std::vector<std::string> misdescribed_results;

 private:
  std::set<std::pair<std::string_view, std::string_view>> described_;

  std::optional<std::string_view> description(std::string_view owner, std::string_view member) {
    std::optional<std::string_view> text = find_description(owner, member);
    if (text) {
      described_.emplace(owner, member);
    } else {
      std::string name(owner);
      if (!owner.empty() && !member.empty()) name += '.';
      undescribed.push_back(name + std::string(member));
    }
    return text;
  }

  void note_unused_descriptions() {
    for (const Description& d : descriptions()) {
      if (described_.count({d.owner, d.member}) != 0) continue;
      unused_descriptions.push_back(std::string(d.owner) + (d.owner.empty() || d.member.empty() ? "" : ".") +
                                    std::string(d.member));
    }
  }

  static std::string docstring(std::string_view text) { return "\"\"\"" + std::string(text) + "\"\"\""; }

  std::string type(stubs::TypeTextProducer producer) {
    stubs::TypeDescription d = producer();
    imports_.merge(d.modules);
    if (d.text == "dict") {
      // A plain dict object: strict checkers reject a generic without its arguments.
      imports_.insert({"builtins", "typing"});
      return "builtins.dict[typing.Any, typing.Any]";
    }
    return d.text;
  }

  void line(int indent, std::string_view text) {
    body_.append(static_cast<std::size_t>(indent) * 4, ' ');
    body_ += text;
    body_ += '\n';
  }

  std::string parameter(const ParameterDescription& p) {
    if (p.form == ParameterForm::KeywordCollector) {
      // The record types the collected dict as a whole; a stub annotates each value.
      imports_.insert("typing");
      return "**" + std::string(p.name) + ": typing.Any";
    }
    std::string out = std::string(p.name) + ": " + type(p.type);
    if (p.form == ParameterForm::WithDefault && p.default_text) out += " = " + p.default_text();
    return out;
  }

  void write_def(int indent, const Signature& sig) {
    for (std::string_view d : sig.decorators) line(indent, "@" + std::string(d));
    std::string text = sig.is_async ? "async def " : "def ";
    text += std::string(sig.name) + "(";
    std::vector<std::string> params;
    if (!sig.receiver.empty()) params.emplace_back(sig.receiver);
    for (const ParameterDescription& p : sig.parameters) params.push_back(parameter(p));
    for (std::size_t i = 0; i < params.size(); ++i) text += (i ? ", " : "") + params[i];
    text += ") -> " + sig.returns + ":";
    if (!sig.description) {
      line(indent, text + " ...");
      return;
    }
    line(indent, text);
    line(indent + 1, docstring(*sig.description));
  }

  void write_exceptions() {
    imports_.insert("builtins");
    for (const ModuleAttribute& a : module_attributes()) {
      if (a.kind != AttributeKind::Exception) continue;
      const std::string head = "\nclass " + std::string(a.name) + "(builtins.Exception):";
      if (std::optional<std::string_view> text = description(a.name, "")) {
        body_ += head + "\n    " + docstring(*text) + "\n";
      } else {
        body_ += head + " ...\n";
      }
    }
  }

  // An enumeration of the module's classes is written as the union of its variants.
  void write_enumerations() {
    for (const stubs::EnumRecord* e : in_registration_order(stubs::enum_records())) {
      std::string text = "\n" + std::string(e->name) + ": typing.TypeAlias = typing.Union[";
      for (std::size_t i = 0; i < e->variants.size(); ++i) text += (i ? ", " : "") + std::string(e->variants[i].name);
      body_ += text + "]\n";
    }
  }

  void write_functions() {
    for (const stubs::FunctionRecord* f : in_registration_order(stubs::function_records())) {
      body_ += '\n';
      write_def(0, {f->name, "", f->parameters, type(f->returns), f->is_async, {}, description("", f->name)});
    }
  }

  void write_property(int indent, const AttributeDescription& a) {
    write_def(indent, {a.name, "self", {}, type(a.type), false, {"property"}, std::nullopt});
  }

  void write_method(std::string_view class_name, const MethodDescription& m) {
    Signature sig{m.name, "self", m.parameters, {}, m.is_async, {}, description(class_name, m.name)};
    switch (m.kind) {
      case MethodKind::Instance:
        // Bindings that take the receiver by reference name it `slf`; it is the `self` above.
        if (!sig.parameters.empty() && sig.parameters.front().name == "slf") sig.parameters = sig.parameters.subspan(1);
        sig.returns = type(m.returns);
        break;
      case MethodKind::Static:
        sig.receiver = "";
        sig.decorators.push_back("staticmethod");
        sig.returns = type(m.returns);
        break;
      case MethodKind::Class:
        sig.receiver = "cls";
        sig.decorators.push_back("classmethod");
        sig.returns = type(m.returns);
        break;
      case MethodKind::Constructor:
        // Whatever the binding returns from its constructor (a subclass returns a tuple of its
        // own and its base's part), calling the class yields an instance of the class.
        sig.receiver = "cls";
        sig.returns = std::string(class_name);
        break;
    }
    note_awaited_result(class_name, sig);
    write_def(1, sig);
  }

  // The records declare None for an awaitable with nothing to return, but awaiting one gives
  // the empty tuple: the prose is where a reader learns that.
  void note_awaited_result(std::string_view class_name, const Signature& sig) {
    if (!sig.is_async || sig.returns != "None" || !sig.description) return;
    if (sig.description->find(kEmptyTupleResult) != std::string_view::npos) return;
    misdescribed_results.push_back(std::string(class_name) + "." + std::string(sig.name));
  }

  static bool has_attribute(std::span<const AttributeDescription> list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const AttributeDescription& a) { return a.name == name; });
  }

  // Returns whether anything was written.
  bool write_attributes(const ClassRecord& c) {
    bool any = false;
    for (const AttributeDescription& a : c.readable) {
      if (has_attribute(c.writable, a.name)) {
        line(1, std::string(a.name) + ": " + type(a.type));
      } else {
        write_property(1, a);
      }
      any = true;
    }
    for (const AttributeDescription& a : c.writable) {
      if (has_attribute(c.readable, a.name)) continue;
      line(1, std::string(a.name) + ": " + type(a.type));
      any = true;
    }
    return any;
  }

  bool write_method_record(const ClassRecord& c, const MethodRecord& m) {
    bool any = false;
    for (const AttributeDescription& a : m.class_attributes) {
      line(1, std::string(a.name) + ": typing.ClassVar[" + type(a.type) + "]");
      any = true;
    }
    for (const AttributeDescription& a : m.getters) {
      write_property(1, a);
      any = true;
    }
    for (const AttributeDescription& a : m.setters) {
      if (has_attribute(m.getters, a.name)) {
        line(1, "@" + std::string(a.name) + ".setter");
        line(1, "def " + std::string(a.name) + "(self, value: " + type(a.type) + ") -> None: ...");
      } else {
        line(1, std::string(a.name) + ": " + type(a.type));
      }
      any = true;
    }
    for (const MethodDescription& method : m.methods) {
      write_method(c.name, method);
      any = true;
    }
    return any;
  }

  std::vector<const MethodRecord*> method_records_of(const ClassRecord& c) {
    const stubs::ClassIdentity id = c.identity();
    std::vector<const MethodRecord*> out;
    for (const MethodRecord* m : in_registration_order(stubs::method_records())) {
      if (m->identity() == id) out.push_back(m);
    }
    for (const MethodRecord& m : stubs::supplementary_method_records()) {
      if (m.identity() == id) out.push_back(&m);
    }
    return out;
  }

  std::string_view class_decorator(const ClassRecord& c) {
    std::optional<ModuleAttribute> a = find_module_attribute(c.name);
    if (!a) return "typing.type_check_only";  // described for typing; the module has no such class
    if (a->kind == AttributeKind::SubclassableClass) {
      imports_.insert("typing_extensions");
      return "typing_extensions.disjoint_base";
    }
    return "typing.final";
  }

  void write_class(const ClassRecord& c) {
    body_ += "\n";
    line(0, "@" + std::string(class_decorator(c)));
    std::string head = "class " + std::string(c.name);
    if (!c.bases.empty()) {
      head += "(";
      for (std::size_t i = 0; i < c.bases.size(); ++i) head += (i ? ", " : "") + type(c.bases[i]);
      head += ")";
    }
    const std::size_t mark = body_.size();
    line(0, head + ":");
    bool any = false;
    if (std::optional<std::string_view> text = description(c.name, "")) {
      line(1, docstring(*text));
      any = true;
    }
    any = write_attributes(c) || any;
    for (const MethodRecord* m : method_records_of(c)) any = write_method_record(c, *m) || any;
    if (!any) {
      body_.resize(mark);
      line(0, head + ": ...");
    }
  }

  std::string assemble() {
    imports_.erase(std::string(stubs::kModuleName));
    std::string out(kHeader);
    out += '\n';
    for (const std::string& m : imports_) out += "import " + m + "\n";
    out += "\n__all__ = [\n";
    for (const ModuleAttribute& a : module_attributes()) out += "    \"" + std::string(a.name) + "\",\n";
    out += "]\n";
    out += body_;
    return out;
  }
};

}  // namespace

std::string write_stub() { return StubWriter().write(); }

std::vector<std::string> description_problems() {
  StubWriter writer;
  writer.write();
  std::vector<std::string> problems;
  for (const std::string& name : writer.undescribed) problems.push_back("no description for " + name);
  for (const std::string& name : writer.unused_descriptions) problems.push_back("description of nothing: " + name);
  for (const std::string& name : writer.misdescribed_results)
    problems.push_back("declared None but gives the empty tuple, unsaid: " + name);
  return problems;
}

}  // namespace solvane::stubgen
