// Host-side knobs of the start-up, for tests of its failure paths.
#pragma once

// Asked before each module's create with the module's registry name; false
// makes that create fail as if memory were short. nullptr: no filter.
using create_filter_fn = bool (*)(const char* name);
void set_create_filter(create_filter_fn f);
