// Machine-readable description of the module's Python interface, for the stub generator.
//
// Every record is static data registered by a static constructor of its own when the
// library is loaded, into one of four process-wide lists (classes, methods, functions,
// enumerations). Nothing in the module reads the lists: they only feed the generator that
// writes the .pyi file, so they may describe things the module never creates (classes that
// exist only for typing, an enumeration that the stub writes as a union).
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace solvane::stubs {

// A type as a stub writes it, with the modules that the stub must import for it.
struct TypeDescription {
  std::string text;
  std::set<std::string> modules;
};

// Producers are called by the generator; each call builds a fresh value.
using TypeTextProducer = TypeDescription (*)();
using DefaultTextProducer = std::string (*)();

// Opaque identity shared by the class record and the method record of one class.
struct ClassIdentity {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend auto operator<=>(const ClassIdentity&, const ClassIdentity&) = default;
};
using ClassIdentityProducer = ClassIdentity (*)();

struct Deprecation {
  std::string_view since;
  std::string_view note;
};

struct AttributeDescription {
  std::string_view name;
  TypeTextProducer type = nullptr;
  std::string_view doc;
  DefaultTextProducer default_text = nullptr;  // none when null
  std::optional<Deprecation> deprecated;
};

enum class ParameterForm {
  Plain,             // named in an explicit signature
  WithDefault,       // named in an explicit signature, with a default
  KeywordCollector,  // a **name parameter
  None,              // the method has no explicit signature
};

struct ParameterDescription {
  std::string_view name;
  ParameterForm form = ParameterForm::None;
  DefaultTextProducer default_text = nullptr;  // set exactly for WithDefault
  TypeTextProducer type = nullptr;
};

enum class MethodKind { Instance, Static, Class, Constructor };

struct MethodDescription {
  std::string_view name;
  std::span<const ParameterDescription> parameters;
  TypeTextProducer returns = nullptr;
  std::string_view doc;
  MethodKind kind = MethodKind::Instance;
  bool is_async = false;  // the method returns an awaitable
  std::optional<Deprecation> deprecated;
  std::optional<std::string_view> ignore_mark;
};

// Further properties of a class that a stub generator may render. No record sets any.
struct ClassFlags {
  bool subclassable = false;
  bool frozen = false;
  bool equality = false;
  bool ordering = false;
  bool hashable = false;
};

struct ClassRecord {
  std::string_view name;
  std::optional<std::string_view> module;
  std::string_view doc;
  std::span<const AttributeDescription> readable;
  std::span<const AttributeDescription> writable;
  std::span<const TypeTextProducer> bases;
  ClassIdentityProducer identity = nullptr;
  ClassFlags flags;
};

struct MethodRecord {
  ClassIdentityProducer identity = nullptr;
  std::span<const AttributeDescription> class_attributes;
  std::span<const AttributeDescription> getters;
  std::span<const AttributeDescription> setters;
  std::span<const MethodDescription> methods;
};

struct FunctionRecord {
  std::string_view name;
  std::span<const ParameterDescription> parameters;
  TypeTextProducer returns = nullptr;
  std::string_view doc;
  std::optional<std::string_view> module;
  bool is_async = false;
  std::optional<Deprecation> deprecated;
  std::optional<std::string_view> ignore_mark;
};

struct EnumVariant {
  std::string_view name;
  std::string_view doc;
};

struct EnumRecord {
  ClassIdentityProducer identity = nullptr;
  std::string_view name;
  std::optional<std::string_view> module;
  std::string_view doc;
  std::span<const EnumVariant> variants;
};

// One entry of a list: the record and the link to the entry registered before it. The link
// is written once, before the node is published by the push.
template <class Record>
struct RecordNode {
  const Record* record = nullptr;
  const RecordNode* next = nullptr;
};

// The entries of one list from its head: the most recently registered record first.
template <class Record>
class RecordList {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = const Record*;
    using reference = const Record&;

    iterator() = default;
    explicit iterator(const RecordNode<Record>* node) : node_(node) {}
    reference operator*() const { return *node_->record; }
    pointer operator->() const { return node_->record; }
    iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const RecordNode<Record>* node_ = nullptr;
  };

  explicit RecordList(const RecordNode<Record>* head) : head_(head) {}
  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(); }

 private:
  const RecordNode<Record>* head_;
};

RecordList<ClassRecord> class_records();
RecordList<MethodRecord> method_records();
RecordList<FunctionRecord> function_records();
RecordList<EnumRecord> enum_records();

// Pushes a node onto a list's head: the node's link is set to the current head, then the head
// is swapped to the node, retried if another push came in between.
template <class Record>
void push_node(std::atomic<const RecordNode<Record>*>& head, RecordNode<Record>& node) {
  const RecordNode<Record>* current = head.load(std::memory_order_relaxed);
  do {
    node.next = current;
  } while (!head.compare_exchange_weak(current, &node, std::memory_order_release, std::memory_order_relaxed));
}

// Pushes a node onto the head of its kind's list. Called only by the registrars below.
void push_record(RecordNode<ClassRecord>& node);
void push_record(RecordNode<MethodRecord>& node);
void push_record(RecordNode<FunctionRecord>& node);
void push_record(RecordNode<EnumRecord>& node);

// A static object of this type registers one record when the library is loaded.
template <class Record>
class Registrar {
 public:
  explicit Registrar(const Record& record) : node_{&record, nullptr} { push_record(node_); }
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

 private:
  RecordNode<Record> node_;
};

}  // namespace solvane::stubs
