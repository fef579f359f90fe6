#pragma once

namespace OnlineInstaller::Core
{
// Placeholder until the drawable cache lands.
class Drawables
{
};
} // namespace OnlineInstaller::Core
