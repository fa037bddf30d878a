/* Runs one arm64 program of the tests under qemu-aarch64-static with the
 * arm64 root, passing on its arguments: the tests start it as they start a
 * native one. Built static for this machine (ROOT, PROGRAM and EMULATOR
 * given at build time), so that an LD_PRELOAD meant for the arm64 program
 * (the emulated camera, faketime) is not taken by this wrapper but reaches
 * the arm64 loader; exec keeps the process, so signals reach the program. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char *args[argc + 4];

    args[0] = EMULATOR;
    args[1] = "-L";
    args[2] = ROOT;
    args[3] = PROGRAM;
    for (int i = 1; i <= argc; i++)
        args[3 + i] = argv[i];
    execv(EMULATOR, args);
    perror(EMULATOR);
    return 127;
}
