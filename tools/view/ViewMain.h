// arcsift-view [OPTIONS] FILE... [-o PAGE.html]: the program, as a call that answers its
// exit status (arcsift-json's statuses). It reads getopt's process-wide state: one call at a
// time.
#pragma once

namespace arcsift::view {

int viewMain(int argc, char** argv);

}  // namespace arcsift::view
