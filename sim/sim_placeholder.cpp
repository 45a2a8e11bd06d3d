// Replaced by the simulator's sources.
namespace ardo_sim {}
