// Builds C++ arrays of 16-bit register tables from a tagged data file.
//
//   gen_register_tables DATA OUT.h OUT.cpp
//
// DATA: "table NAME" opens a table; rows "TAG REG VALUE [xN]" with TAG known,
// filler or derived (xN repeats the row, the register advancing by 2 unless it
// is the data port 0x6F12); "end COUNT" closes the table and must match its
// size. '#' starts a comment. Each entry keeps its tag beside it, as a comment
// and in the table's tag string (k, f, d).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
	unsigned reg, val;
	char tag;
};

struct Table {
	std::string name;
	std::vector<Row> rows;
};

[[noreturn]] void fail(const std::string &file, int line, const std::string &why)
{
	std::cerr << file << ":" << line << ": " << why << "\n";
	std::exit(1);
}

bool parse_u16(const std::string &s, unsigned &out)
{
	char *end = nullptr;
	unsigned long v = std::strtoul(s.c_str(), &end, 0);
	if (s.empty() || *end || v > 0xffff)
		return false;
	out = (unsigned)v;
	return true;
}

const char *tag_name(char t)
{
	return t == 'k' ? "known" : t == 'f' ? "filler" : "derived";
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::cerr << "usage: gen_register_tables DATA OUT.h OUT.cpp\n";
		return 2;
	}
	std::string data = argv[1];
	std::ifstream in(data);
	if (!in)
		fail(data, 0, "cannot read");
	std::vector<Table> tables;
	Table *open = nullptr;
	std::string text;
	for (int line = 1; std::getline(in, text); line++) {
		if (auto hash = text.find('#'); hash != std::string::npos)
			text.resize(hash);
		std::istringstream words(text);
		std::string first;
		if (!(words >> first))
			continue;
		if (first == "table") {
			if (open)
				fail(data, line, "table inside table " + open->name);
			tables.push_back({});
			open = &tables.back();
			if (!(words >> open->name))
				fail(data, line, "table without a name");
			continue;
		}
		if (!open)
			fail(data, line, "row outside a table");
		if (first == "end") {
			size_t count = 0;
			if (!(words >> count) || count != open->rows.size())
				fail(data, line,
				     open->name + " has " + std::to_string(open->rows.size()) + " entries, end says otherwise");
			open = nullptr;
			continue;
		}
		char tag = first == "known" ? 'k' : first == "filler" ? 'f' : first == "derived" ? 'd' : 0;
		if (!tag)
			fail(data, line, "unknown tag " + first);
		std::string reg_s, val_s, rep_s;
		unsigned reg, val, repeat = 1;
		if (!(words >> reg_s >> val_s) || !parse_u16(reg_s, reg) || !parse_u16(val_s, val))
			fail(data, line, "row needs a register and a value");
		if (words >> rep_s) {
			if (rep_s.size() < 2 || rep_s[0] != 'x' || !(repeat = (unsigned)std::atoi(rep_s.c_str() + 1)))
				fail(data, line, "bad repeat " + rep_s);
		}
		for (unsigned i = 0; i < repeat; i++)
			open->rows.push_back({reg == 0x6f12 ? reg : reg + 2 * i, val, tag});
		if (open->rows.back().reg > 0xffff)
			fail(data, line, "register past 0xffff");
	}
	if (open)
		fail(data, 0, "table " + open->name + " not closed");

	std::ofstream h(argv[2]), c(argv[3]);
	h << "// Generated from pixelgrab_tables.txt by gen_register_tables: do not edit.\n"
	     "#pragma once\n#include <linux/types.h>\n\n"
	     "/* One entry: a 16-bit register and its 16-bit value (0xFFFF: a pause of value us). */\n"
	     "struct s5k3p9_reg {\n\tu16 addr;\n\tu16 val;\n};\n\n"
	     "/* Every table with its entries' tags: k known, f filler, d derived. */\n"
	     "struct s5k3p9_table_info {\n\tconst char *name;\n\tconst struct s5k3p9_reg *regs;\n"
	     "\tconst char *tags;\n\tu32 count;\n};\n\n";
	c << "// Generated from pixelgrab_tables.txt by gen_register_tables: do not edit.\n"
	     "#include \"pixelgrab_tables.h\"\n";
	for (const auto &t : tables) {
		h << "extern const struct s5k3p9_reg " << t.name << "[" << t.rows.size() << "];\n";
		h << "extern const char " << t.name << "_tags[" << t.rows.size() + 1 << "];\n";
		c << "\nconst struct s5k3p9_reg " << t.name << "[" << t.rows.size() << "] = {\n";
		std::string tags;
		for (const auto &r : t.rows) {
			char buf[64];
			std::snprintf(buf, sizeof(buf), "\t{0x%04x, 0x%04x}, /* %s */\n", r.reg, r.val, tag_name(r.tag));
			c << buf;
			tags += r.tag;
		}
		c << "};\nconst char " << t.name << "_tags[" << t.rows.size() + 1 << "] = \"" << tags << "\";\n";
	}
	h << "\nextern const struct s5k3p9_table_info s5k3p9_tables[" << tables.size() << "];\n";
	c << "\nconst struct s5k3p9_table_info s5k3p9_tables[" << tables.size() << "] = {\n";
	for (const auto &t : tables)
		c << "\t{\"" << t.name << "\", " << t.name << ", " << t.name << "_tags, " << t.rows.size() << "},\n";
	c << "};\n";
	return h && c ? 0 : 1;
}
