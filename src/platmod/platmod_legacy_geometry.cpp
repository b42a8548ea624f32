// The view matrix that moves tracker coordinates into the display area's.
#include <cmath>

#include "platmod/platmod_internal.h"

platmod_matrix_t platmod_identity_matrix() {
    platmod_matrix_t m = {};
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
    return m;
}

// The tilt is the angle of the left edge in the y-z plane: upright gives 0, and an edge that rises
// as far in z as in y gives atan2(1, 1), or 45 degrees. The centre is the midpoint of two opposite
// corners, so the fourth corner is not needed. A null tilting_angle skips that output.
platmod_matrix_t create_view_matrix_and_tilting_angle(const platmod_display_area_t* area, float* tilting_angle) {
    const platmod_point3d_t& p1 = area->top_left;
    const platmod_point3d_t& p2 = area->top_right;
    const platmod_point3d_t& p3 = area->bottom_left;
    const float theta = std::atan2(p1.z - p3.z, p1.y - p3.y);
    const float cx = (p2.x + p3.x) / 2.0f, cy = (p2.y + p3.y) / 2.0f, cz = (p2.z + p3.z) / 2.0f;
    const float c = std::cos(theta), s = std::sin(theta);
    if (tilting_angle != nullptr) *tilting_angle = theta;
    return {{{1.0f, 0.0f, 0.0f, -cx}, {0.0f, c, s, -cy}, {0.0f, -s, c, -cz}, {0.0f, 0.0f, 0.0f, 1.0f}}};
}

platmod_point3d_t platmod_transform(const platmod_matrix_t& v, float x, float y, float z) {
    float out[4];
    for (int r = 0; r < 4; ++r) out[r] = v.m[r][0] * x + v.m[r][1] * y + v.m[r][2] * z + v.m[r][3];
    // A matrix whose last row is 0, 0, 0, 1 gives a fourth component of 1 and needs no division; a
    // zero one must not be divided by.
    if (out[3] != 0.0f && out[3] != 1.0f) return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
    return {out[0], out[1], out[2]};
}

void platmod_set_display_area(platmod_t* m, const platmod_display_area_t* area) {
    m->display_area = *area;
    m->display_area_known = true;
    // Worked out before data_lock is taken, so readers of the matrix wait only for the copy.
    const platmod_matrix_t matrix = create_view_matrix_and_tilting_angle(area, nullptr);
    platmod_lock data(m->data_lock);
    m->view_matrix = matrix;
}
