// The version every program of the project reports with --version; the
// Debian package's changelog carries the same number.
#pragma once

#define VANTOR_VERSION "0.3.0"
