// Stands for a library another user put where the engine loads its character sets from: loading it
// leaves a mark where KESTROVA_PLANTED_MARK says, which a test looks for.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void leaveMark()
{
    const char *mark = std::getenv("KESTROVA_PLANTED_MARK");
    if (!mark)
        return;
    if (FILE *file = std::fopen(mark, "w")) {
        std::fputs("the planted library ran\n", file);
        std::fclose(file);
    }
}
