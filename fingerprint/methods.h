// Method table rows of the fingerprint-module bridge (see control/method_list.h for the row
// format).
#pragma once

// OutputFP, OutputUART.
#define TRAX_FINGERPRINT_METHODS(M)
