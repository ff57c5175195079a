// The database the embedded scripts make, as the bytes of its file, built
// with the program (vc_migrated_image): db::migrate takes it whole into a
// database that holds nothing yet. In its own library, vc_db_image, linked
// by the server and the tests that use it, since the tool that makes it is
// built on vc_db.
#pragma once

#include <span>

namespace vc::db {

std::span<const unsigned char> migrated_image();

}  // namespace vc::db
