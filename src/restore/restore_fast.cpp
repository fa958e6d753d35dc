#include "restore/restore.h"

// Placeholders until the table-driven versions land.
void transmission_from_veil_fast(BytePlane refined_veil, HazeRemovalContext& context,
                                 int airlight) {
  transmission_from_veil_reference(refined_veil, context, airlight);
}

void recover_radiance_fast(RealPlane transmission, HazeRemovalContext& context,
                           const Image& input, int airlight) {
  recover_radiance_reference(transmission, context, input, airlight);
}
