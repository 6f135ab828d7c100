/*
 * libipt_PORTALREDIR: the iptables side of the PORTALREDIR target. Turns a
 * rule's options into the 240-byte portalredir_info record the kernel module
 * reads, and prints the record back when rules are listed or saved.
 */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xtables.h>

#include "portalredir_info.h"
#include "portalredir_settings.h"

enum {
	O_SERVER_URL = '1',
	O_GW_IP = '2',
	O_GW_ID = '3',
	O_PORT = '4',
	O_S_PORT = '5',
	O_PATH = '6',
};

static const struct option portalredir_opts[] = {
	{.name = "server-url", .has_arg = required_argument, .val = O_SERVER_URL},
	{.name = "gw_ip", .has_arg = required_argument, .val = O_GW_IP},
	{.name = "gw_id", .has_arg = required_argument, .val = O_GW_ID},
	{.name = "port", .has_arg = required_argument, .val = O_PORT},
	{.name = "s-port", .has_arg = required_argument, .val = O_S_PORT},
	{.name = "path", .has_arg = required_argument, .val = O_PATH},
	{NULL},
};

static void portalredir_help(void)
{
	puts("PORTALREDIR target options\n"
	     "  --server-url value           <" PORTALREDIR_DEFAULT_PORTAL ">\n"
	     "  --gw_ip      value           <>\n"
	     "  --gw_id      value           <> 20\n"
	     "  --port       value           <>\n"
	     "  --s-port     value           <>\n"
	     "  --path       value           </> 20");
}

/* Copies arg into a text field, cut to the field's width minus one; the
 * field's other bytes stay zero, as the kernel expects. */
static void set_text(char *field, size_t width, const char *arg, const char *option)
{
	/* Checked whole, before cutting, so that a cut cannot hide a bad tail
	 * and the message names what the user typed. */
	if (!portalredir_text_ok(arg, strlen(arg) + 1))
		xtables_error(PARAMETER_PROBLEM,
			      "PORTALREDIR: bad value for --%s: no blanks, quotes, "
			      "angle brackets, backslashes or control characters",
			      option);
	memset(field, 0, width);
	strncpy(field, arg, width - 1);
}

/* A decimal number as "%d" reads it: a value that does not begin with a
 * number leaves the field as it was, a negative one is stored as its two's
 * complement (so -1 lists as 4294967295). Unlike sscanf, overflow is
 * defined. */
static void set_number(uint32_t *field, const char *arg)
{
	char *end;
	long long value = strtoll(arg, &end, 10);

	if (end != arg)
		*field = (uint32_t)value;
}

static int portalredir_parse(int c, char **argv, int invert, unsigned int *flags, const void *entry,
			     struct xt_entry_target **target)
{
	struct portalredir_info *info = (struct portalredir_info *)(*target)->data;
	const struct option *opt;

	(void)argv;
	(void)invert;
	(void)flags;
	(void)entry;
	/* The option table also gives the name that messages show. */
	for (opt = portalredir_opts; opt->name && opt->val != c; opt++)
		;
	if (!opt->name)
		return 0;
	if (optarg == NULL)
		xtables_error(PARAMETER_PROBLEM, "PORTALREDIR: You must specify a value");
	/* None of the options can be negated. */
	if (strcmp(optarg, "!") == 0)
		xtables_error(PARAMETER_PROBLEM, "PORTALREDIR: unexpected `!'");

	switch (c) {
	case O_SERVER_URL:
		set_text(info->server_url, sizeof(info->server_url), optarg, opt->name);
		break;
	case O_GW_IP:
		set_text(info->gw_ip, sizeof(info->gw_ip), optarg, opt->name);
		break;
	case O_GW_ID:
		set_text(info->gw_id, sizeof(info->gw_id), optarg, opt->name);
		break;
	case O_PATH:
		set_text(info->path, sizeof(info->path), optarg, opt->name);
		break;
	case O_PORT:
		set_number(&info->port, optarg);
		break;
	case O_S_PORT:
		set_number(&info->s_port, optarg);
		break;
	}
	return 1;
}

/* No option is mandatory: a rule without any carries an all-zero record. */
static void portalredir_final_check(unsigned int flags)
{
	(void)flags;
}

/* A text field read back from the kernel is printed only within its width. */
#define FIELD(f) (int)strnlen((f), sizeof(f)), (f)

static void portalredir_print(const void *ip, const struct xt_entry_target *target, int numeric)
{
	const struct portalredir_info *info = (const struct portalredir_info *)target->data;

	(void)ip;
	(void)numeric;
	printf("PORTALREDIR ");
	printf("url:%.*s ip:%.*s path:%.*s id:%.*s dpt:%u s-pt:%u", FIELD(info->server_url),
	       FIELD(info->gw_ip), FIELD(info->path), FIELD(info->gw_id), info->port, info->s_port);
}

/* Only what was set, so that restoring a saved rule rebuilds the same
 * record (unset texts stay empty, unset numbers 0). */
static void portalredir_save(const void *ip, const struct xt_entry_target *target)
{
	const struct portalredir_info *info = (const struct portalredir_info *)target->data;

	(void)ip;
	if (info->server_url[0])
		printf(" --server-url %.*s", FIELD(info->server_url));
	if (info->gw_ip[0])
		printf(" --gw_ip %.*s", FIELD(info->gw_ip));
	if (info->gw_id[0])
		printf(" --gw_id %.*s", FIELD(info->gw_id));
	if (info->port)
		printf(" --port %u", info->port);
	if (info->s_port)
		printf(" --s-port %u", info->s_port);
	if (info->path[0])
		printf(" --path %.*s", FIELD(info->path));
}

static struct xtables_target portalredir_tg_reg = {
	.version = XTABLES_VERSION,
	.name = PORTALREDIR_NAME,
	.revision = 0,
	.family = NFPROTO_IPV4,
	.size = XT_ALIGN(sizeof(struct portalredir_info)),
	.userspacesize = XT_ALIGN(sizeof(struct portalredir_info)),
	.help = portalredir_help,
	.parse = portalredir_parse,
	.final_check = portalredir_final_check,
	.print = portalredir_print,
	.save = portalredir_save,
	.extra_opts = portalredir_opts,
};

static void __attribute__((constructor)) libipt_PORTALREDIR_init(void)
{
	xtables_register_target(&portalredir_tg_reg);
}
