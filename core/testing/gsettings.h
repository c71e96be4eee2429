// GSettings writes of a test program go to a key file in a temporary folder,
// never to the desktop of whoever runs the tests. Ask for it at namespace
// scope, so it is set before the first test and before GLib picks its
// backend; any number of files of one program may ask, it is set up once:
//
//   [[maybe_unused]] const bool kSandboxed = core::test::SandboxGSettings();
#pragma once

namespace core::test {

bool SandboxGSettings();

}  // namespace core::test
