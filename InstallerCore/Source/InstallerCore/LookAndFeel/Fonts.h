#pragma once

namespace OnlineInstaller::Core::Laf
{
// Placeholder until the embedded fonts land.
class Fonts
{
};
} // namespace OnlineInstaller::Core::Laf
