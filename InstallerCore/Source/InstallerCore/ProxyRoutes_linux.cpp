#include "ProxyRoutes.h"

#include <proxy.h>

namespace OnlineInstaller::Core
{
namespace
{
// libproxy: the desktop's settings (GNOME, KDE), the environment, an automatic
// configuration script where one is set up.
class Libproxy final : public ProxyDiscovery
{
public:
    std::vector<std::string> proxiesFor(const std::string& address) override
    {
        std::vector<std::string> proxies;
        pxProxyFactory* factory = px_proxy_factory_new();
        if (factory == nullptr)
            return proxies;
        if (char** list = px_proxy_factory_get_proxies(factory, address.c_str()))
        {
            for (char** each = list; *each != nullptr; ++each)
                proxies.emplace_back(*each);
            px_proxy_factory_free_proxies(list);
        }
        px_proxy_factory_free(factory);
        return proxies;
    }
};
} // namespace

std::unique_ptr<ProxyDiscovery> makeSystemProxyDiscovery()
{
    return std::make_unique<Libproxy>();
}
} // namespace OnlineInstaller::Core
