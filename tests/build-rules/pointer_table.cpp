// Deliberately breaks the protected-mode rules: a table of pointers in
// initialised data needs a load-time relocation.
namespace {
int twice(int x) { return 2 * x; }
int thrice(int x) { return 3 * x; }
struct Operation {
    const char* name;
    int (*apply)(int);
};
const Operation operations[] = {{"twice", twice}, {"thrice", thrice}};
}

extern "C" int rule_breaker(int i, int x)
{
    return operations[i & 1].apply(x) + operations[i & 1].name[0];
}
