// LeakSanitizer suppressions for a test binary that draws PDF pages with poppler: fontconfig, which poppler asks
// for substitutes of fonts a PDF does not embed, keeps a few hundred bytes per process it never frees (its
// configuration lives until exit by design). Include in exactly one source file of such a binary.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
