/* A module that lives in a bundle; the tests load it and ask which bundle
 * holds its code. */
int zt_probe_module_value(void);

int zt_probe_module_value(void)
{
    return 42;
}

const void* zt_probe_module_address(void);

const void* zt_probe_module_address(void)
{
    return (const void*)&zt_probe_module_value;
}
