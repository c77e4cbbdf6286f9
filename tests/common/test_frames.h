// The tests' and benchmarks' FD frame maker: a record as the tool makes it
// with the run's recipe (frame_recipe_of_run: the TxType parameter's byte)
// and brs and mix as asked; the classic one is the tool's generate_frame
// (frames.h). The tool itself fills its batches through the recipe
// (records.cpp).
#pragma once

#include "fd_frames.h"
#include "frames.h"

inline void generate_fd_frame(CanFdFrame *frame, int brs, int mix) {
    FrameRecipe recipe = frame_recipe_of_run();
    recipe.Brs = brs ? 1 : 0;
    recipe.Mix = mix ? 1 : 0;
    make_fd_frame(frame, &recipe);
}
