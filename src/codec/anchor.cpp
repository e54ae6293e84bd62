// placeholder so the core library has a source until the codec lands
namespace solvane::codec { int core_anchor = 0; }
