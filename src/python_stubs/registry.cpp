#include "python_stubs/registry.hpp"

namespace solvane::stubs {
namespace {

// Constant-initialised, so they are empty before any static constructor of the library
// runs, whatever order the loader runs those in.
constinit std::atomic<const RecordNode<ClassRecord>*> g_classes{nullptr};
constinit std::atomic<const RecordNode<MethodRecord>*> g_methods{nullptr};
constinit std::atomic<const RecordNode<FunctionRecord>*> g_functions{nullptr};
constinit std::atomic<const RecordNode<EnumRecord>*> g_enums{nullptr};

}  // namespace

// Registrations normally run one after another on the loader's thread; the compare-and-swap
// of push_node keeps a list whole even if two overlapped.
void push_record(RecordNode<ClassRecord>& node) { push_node(g_classes, node); }
void push_record(RecordNode<MethodRecord>& node) { push_node(g_methods, node); }
void push_record(RecordNode<FunctionRecord>& node) { push_node(g_functions, node); }
void push_record(RecordNode<EnumRecord>& node) { push_node(g_enums, node); }

RecordList<ClassRecord> class_records() { return RecordList<ClassRecord>(g_classes.load(std::memory_order_acquire)); }
RecordList<MethodRecord> method_records() { return RecordList<MethodRecord>(g_methods.load(std::memory_order_acquire)); }
RecordList<FunctionRecord> function_records() {
  return RecordList<FunctionRecord>(g_functions.load(std::memory_order_acquire));
}
RecordList<EnumRecord> enum_records() { return RecordList<EnumRecord>(g_enums.load(std::memory_order_acquire)); }

}  // namespace solvane::stubs
