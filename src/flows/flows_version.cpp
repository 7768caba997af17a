// Placeholder unit so the flows library exists before its first piece lands.
namespace corvilan::flows {
int flows_library_present() { return 1; }
}  // namespace corvilan::flows
