// Keeps the library non-empty until the service's first module lands.
namespace corvanthel::account_service {
void service_library_anchor() {}
} // namespace corvanthel::account_service
