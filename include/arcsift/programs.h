// The two programs of the project as library calls: `arcsift FILE` (the tree) and
// `arcsift-json [OPTIONS] FILE...` (JSON), each the whole program over standard output and
// standard error, answering its exit status (see docs/programs.md, "Exit statuses"). Each runs
// on a thread of its own with the deep stack that decoding needs, so `main` calls it
// directly. They read process-wide state (getopt's, for arcsift-json): one call at a time.
#pragma once

#include <arcsift/arcsift.h>  // ARCSIFT_API

namespace arcsift {

// `arcsift FILE`: argc and argv as main receives them.
ARCSIFT_API int arcsiftMain(int argc, char** argv);
// `arcsift-json [OPTIONS] FILE...`: argc and argv as main receives them.
ARCSIFT_API int arcsiftJsonMain(int argc, char** argv);

}  // namespace arcsift
